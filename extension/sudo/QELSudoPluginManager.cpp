/*
 * Keeps, in memory and on disk, until when each user counts as validated for each policy item. The
 * constructor fills the map from the file, and isUserValidated compares a stored end with the
 * clock. A method that changes the map does so under mutex_, releases it and then calls save,
 * which locks again in writeToDisk. A change another thread makes in between is written by both
 * saves, so the later one still holds the newest map.
 */
#include "extension/sudo/QELSudoPluginManager.h"

#include <unistd.h>

#include <cmath>

#include "base/config/names/Constants.h"
#include "enforcement/policy/log/LogMessage.h"
#include "platform/files/AtomicFile.h"
#include "platform/root/SystemRoot.h"

namespace qel {
namespace {

// A window beyond a century is no window the plug-in means; capping it keeps the time in range.
constexpr double kLongestWindowSeconds = 100.0 * 365 * 24 * 3600;

}  // namespace

std::filesystem::path QELSudoPluginManager::defaultPath() {
  return platform::SystemRoot::resolve(zv::Constants::Directory::defaultAgentDirectoryPath) /
         std::string(kFileName);
}

QELSudoPluginManager::QELSudoPluginManager(std::filesystem::path path, Options options)
    : fileLocation_(std::move(path)), options_(std::move(options)) {
  auto stored = platform::readPropertyListFile(fileLocation_, kMaxFileBytes);
  const auto* items = stored ? stored->as<platform::PlistValue::Dictionary>() : nullptr;
  // Null both for a file that could not be read and for one whose root is another kind;
  // stored.error() may be asked only in the first case, hence the choice in the message.
  if (!items) {
    logMessage(kLogInfo, stderr, "Error opening {}: {} (starting empty)",
               fileLocation_.filename().string(),
               stored ? std::string("the property list is not a dictionary") : stored.error());
    return;
  }
  for (const auto& [itemId, value] : *items)
    itemMap_.emplace(itemId, QELSudoPluginItemEntry::fromPropertyList(value));
}

QELSudoPluginManager::Clock::time_point QELSudoPluginManager::endFromNow(double seconds) const {
  // NaN would pass through the clamp, since its comparisons are all false, and has no defined
  // conversion to clock ticks. It becomes 0, an end of now, which isUserValidated already counts
  // as over. A negative duration gives an end in the past.
  if (std::isnan(seconds)) seconds = 0;
  seconds = std::clamp(seconds, -kLongestWindowSeconds, kLongestWindowSeconds);
  return options_.clock() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

bool QELSudoPluginManager::isUserValidated(const std::string& user,
                                           const std::string& itemId) const {
  std::lock_guard lock(mutex_);
  const auto item = itemMap_.find(itemId);
  if (item == itemMap_.end()) return false;
  const auto end = item->second.validEndTime(user);
  return end && *end > options_.clock();
}

void QELSudoPluginManager::validateUser(const std::string& user, const std::string& itemId,
                                        double duration) {
  {
    std::lock_guard lock(mutex_);
    const auto end = endFromNow(duration);
    // try_emplace leaves an existing item alone: after 300 and then 30 seconds, the window stays
    // 300 while the user's end is 30 seconds from now.
    auto item = itemMap_.try_emplace(itemId, QELSudoPluginItemEntry(duration)).first;
    item->second.setValidEndTime(end, user);
  }
  save();
}

void QELSudoPluginManager::invalidateUser(const std::string& user) {
  {
    std::lock_guard lock(mutex_);
    for (auto& [itemId, entry] : itemMap_) entry.setValidEndTime(std::nullopt, user);
  }
  save();
}

void QELSudoPluginManager::invalidateUser(const std::string& user, const std::string& itemId) {
  {
    std::lock_guard lock(mutex_);
    if (const auto item = itemMap_.find(itemId); item != itemMap_.end())
      item->second.setValidEndTime(std::nullopt, user);
  }
  save();
}

void QELSudoPluginManager::revalidateUser(const std::string& user) {
  {
    std::lock_guard lock(mutex_);
    // Only users with a stored end are renewed, so one who was invalidated stays out until
    // validateUser is called again.
    for (auto& [itemId, entry] : itemMap_)
      if (entry.validEndTime(user)) entry.setValidEndTime(endFromNow(entry.promptDelay()), user);
  }
  save();
}

void QELSudoPluginManager::removeEntriesForItemId(const std::string& itemId) {
  {
    std::lock_guard lock(mutex_);
    // The window goes with the item, so the next validateUser for this id sets a new one.
    itemMap_.erase(itemId);
  }
  save();
}

platform::PlistValue QELSudoPluginManager::propertyListRepresentation() const {
  std::lock_guard lock(mutex_);
  platform::PlistValue::Dictionary root;
  for (const auto& [itemId, entry] : itemMap_) root[itemId] = entry.propertyListRepresentation();
  return platform::PlistValue(std::move(root));
}

std::expected<void, std::string> QELSudoPluginManager::writeToDisk() const {
  // Built and written under the lock, so two saves never write older state last.
  std::lock_guard lock(mutex_);
  // propertyListRepresentation locks mutex_ again on this thread, which is why the mutex is
  // recursive; a plain one would deadlock here.
  const auto bytes =
      platform::serializePropertyList(propertyListRepresentation(), platform::PlistFormat::Xml);
  platform::AtomicWriteOptions options{.mode = 0600};
  // Ownership is set only as root, since other users may not give files away.
  if (::geteuid() == 0) options.owner = 0, options.group = 0;
  if (auto written = platform::writeFileAtomically(fileLocation_, bytes, options); !written)
    return std::unexpected(written.error().message());
  return {};
}

bool QELSudoPluginManager::save() const {
  auto written = writeToDisk();
  if (!written)
    logMessage(kLogWarning, stderr, "Unable to write {}: {}", fileLocation_.filename().string(),
               written.error().empty() ? std::string("<unknown error>") : written.error());
  return written.has_value();
}

}  // namespace qel
