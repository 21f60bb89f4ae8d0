/*
 * Gets a user's Safari extensions from an injectable enumeration function and maps them to
 * inventory records. The default function first resolves the user name to a numeric id through the
 * directory records, then runs the shared enumerator for that id.
 */
#include "zvcored/tasks/inventory/browser/SafariScanner.h"

#include <charconv>
#include <future>

#include "base/config/identity/DirectoryRecords.h"
#include "base/config/names/Constants.h"
#include "pkgcheck/safari/SafariExtensionEnumerator.h"
#include "platform/directory/Directory.h"

namespace zv::tasks {
namespace {

// The first record with exactly this name decides; later records of the same name are not tried.
std::optional<std::uint32_t> uidFor(const std::string& userName) {
  for (const auto& record : DirectoryRecords::allUsers()) {
    if (record.name != userName) continue;
    const auto text = DirectoryRecords::stringValue(record, platform::kAttributeUniqueID);
    std::uint32_t uid = 0;
    if (text && std::from_chars(text->data(), text->data() + text->size(), uid).ptr ==
                    text->data() + text->size())
      return uid;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

SafariScanner::SafariScanner(Enumerate enumerate)
    : logger_(std::string(Constants::ZVCore::bundleID), "safariscanner"),
      enumerate_(std::move(enumerate)) {}

std::vector<dravik::SafariExtensionInfo> SafariScanner::defaultEnumerate(
    const std::string& userName) {
  const auto uid = uidFor(userName);
  // Without an id there is nobody to enumerate for, so the user simply has no extensions.
  if (!uid) return {};
  const dravik::SafariExtensionEnumerator enumerator(
      dravik::SafariExtensionEnumerator::defaultRunPluginkit,
      dravik::SafariExtensionEnumerator::defaultReadAppexInfo);
  return enumerator.enumerate(*uid);
}

std::vector<DiscoveredBrowserExtension> SafariScanner::scan(const std::string& userName) const {
  // The call below blocks until the enumeration ends, and get() rethrows anything it threw.
  logger_.info("Scanning Safari extensions for user {} via shared enumerator", userName);
  // The enumeration runs the registry tool and waits for it, away from the caller's thread.
  const auto infos = std::async(std::launch::async, enumerate_, userName).get();
  logger_.info("Found {} Safari extension(s) for user {}", infos.size(), userName);
  // The enabled state is left unset, which means unknown rather than disabled. The profile is the
  // fixed word "Default".
  std::vector<DiscoveredBrowserExtension> found;
  for (const auto& info : infos)
    found.push_back({.storeId = info.bundleId,
                     .browser = "Safari",
                     .source = "Safari",
                     .userName = userName,
                     .browserProfile = "Default",
                     .version = info.version,
                     .installSource = "Safari",
                     .displayName = info.displayName});
  return found;
}

}  // namespace zv::tasks
