/*
 * Ties a settings extension's process to its System Settings process by joining two facts that
 * arrive separately: the launcher's request knows the requestor but not the new pid, the launch
 * decision the reverse. A request waits under its service name until the matching launch takes it,
 * and the record then goes into the map under the owning System Settings pid. The request must
 * therefore be saved before the launch is reported, and the requestor's own launch reported before
 * both are joined.
 */
#include "enforcement/execution/QELSystemSettingsTracker.h"

#include <algorithm>
#include <limits>

#include "enforcement/policy/records/QELProcInfo.h"

namespace qel {

QELSystemSettingsTracker::QELSystemSettingsTracker()
    : services_{"com.apple.NetworkExtensionSettingsUI.NESettingsUIExtension",
                "com.apple.Network-Settings.extension", "com.apple.wifi-settings-extension"},
      log_("com.velmora.qel", "executioncontroller") {}

// Reads at most one sign and the digits after it and ignores the rest, so "12abc" gives 12 and
// "--5" gives 0.
std::int32_t QELSystemSettingsTracker::integerValue(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  // Values beyond the type's range stop at its limits.
  std::int64_t value = 0;
  // The cap is one above the largest 32-bit value so that "-2147483648" survives the negation,
  // while the same digits without a sign are clamped to 2147483647. Applied at each digit, it also
  // keeps the product within 64 bits however long the text is.
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
    value = std::min<std::int64_t>(value * 10 + (text[at] - '0'),
                                   std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1);
  if (negative) value = -value;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

void QELSystemSettingsTracker::saveServiceExecutionContext(const std::string& serviceName,
                                                           std::string_view requestorPid) {
  if (!services_.contains(serviceName)) return;
  std::lock_guard lock(contextsMutex_);
  log_.debug("Adding execution context for service = {}, requestor pid = {}", serviceName,
             requestorPid);
  contexts_[serviceName] = integerValue(requestorPid);
}

void QELSystemSettingsTracker::saveServiceExecutionContext(const std::string& serviceName,
                                                           std::int32_t requestorPid) {
  saveServiceExecutionContext(serviceName, std::to_string(requestorPid));
}

void QELSystemSettingsTracker::collectSystemSettingsLaunchInfo(QELProcInfo& process) {
  if (!process.fileInfo || !process.fileInfo->bundlePath()) return;
  collectSystemSettingsLaunchInfo(process.fileInfo->bundleIdentifier(), process.pid,
                                  process.fileInfo->path());
}

void QELSystemSettingsTracker::collectSystemSettingsLaunchInfo(
    const std::optional<std::string>& bundleIdentifier, std::int32_t pid,
    const std::string& filePath) {
  if (!bundleIdentifier) return;
  if (*bundleIdentifier == kSystemSettingsBundleIdentifier) {
    log_.info("Detected System Settings launch (filePath = {}, pid = {})", filePath, pid);
    std::lock_guard lock(mapMutex_);
    log_.debug("Setting execution map for System Settings");
    // Creates the entry, or empties one left under a reused pid; without it no service could be
    // recorded for this process.
    map_[pid].clear();
    return;
  }
  if (!services_.contains(*bundleIdentifier)) return;

  // Copied out so that the contexts lock is released before the map lock is taken. The context is
  // spent even when no entry turns out to own the requestor.
  std::optional<std::int32_t> requestor;
  {
    // A context serves one launch.
    std::lock_guard lock(contextsMutex_);
    if (const auto found = contexts_.find(*bundleIdentifier); found != contexts_.end()) {
      requestor = found->second;
      contexts_.erase(found);
    }
  }
  if (!requestor) return;
  log_.debug("Found execution context for service = {}, requestorPid = {}", *bundleIdentifier,
             *requestor);
  std::lock_guard lock(mapMutex_);
  for (auto& [settingsPid, services] : map_) {
    // An entry owns a requestor that is its key or one of its services: with 100 holding service
    // 200, a launch of 300 requested by 200 is also stored directly under 100.
    if (settingsPid != *requestor && !services.contains(*requestor)) continue;
    log_.info("Record service = {}, pid = {}, requestorPid = {} to the executionMap",
              *bundleIdentifier, pid, *requestor);
    services.insert_or_assign(pid, QELXPCService(*bundleIdentifier, pid, *requestor));
    return;
  }
}

void QELSystemSettingsTracker::clearSystemSettingsExecutionCachesForPid(std::int32_t pid) {
  {
    std::lock_guard lock(mapMutex_);
    const auto found = map_.find(pid);
    // The keys are System Settings pids, so the exit of a service leaves its record and the saved
    // contexts in place.
    if (found == map_.end()) return;
    log_.debug("Clearing System Settings execution map for pid = {}", pid);
    map_.erase(found);
  }
  std::lock_guard lock(contextsMutex_);
  contexts_.clear();
}

std::map<std::string, std::int32_t> QELSystemSettingsTracker::serviceExecutionContexts() const {
  std::lock_guard lock(contextsMutex_);
  return contexts_;
}

QELSystemSettingsTracker::ExecutionMap QELSystemSettingsTracker::systemSettingsExecutionMap()
    const {
  std::lock_guard lock(mapMutex_);
  return map_;
}

std::optional<std::vector<QELXPCService>> QELSystemSettingsTracker::serviceChainForPid(
    std::int32_t pid) const {
  std::lock_guard lock(mapMutex_);
  for (const auto& [settingsPid, services] : map_) {
    auto found = services.find(pid);
    if (found == services.end()) continue;
    std::vector<QELXPCService> chain;
    // Each step goes to the requestor, until System Settings; a loop cannot be longer than the
    // entry itself.
    while (found != services.end() && chain.size() <= services.size()) {
      // If 200 was requested by 100 (System Settings) and 300 by 200, asking for 300 collects 300,
      // then 200, and the reversal below returns 200, 300.
      chain.push_back(found->second);
      if (found->second.requestorPid() == settingsPid) break;
      found = services.find(found->second.requestorPid());
    }
    // The walk also stops at a requestor without a record or at the length limit; such a chain
    // does not reach System Settings and is dropped whole.
    if (chain.back().requestorPid() != settingsPid) return std::nullopt;
    std::reverse(chain.begin(), chain.end());
    return chain;
  }
  return std::nullopt;
}

}  // namespace qel
