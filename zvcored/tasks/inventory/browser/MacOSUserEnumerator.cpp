/*
 * Lists the entries of the homes folder once per call and keeps the folders that pass the name
 * filter, pairing each name with its path. A homes folder that cannot be opened or listed is
 * logged and gives no users.
 */
#include "zvcored/tasks/inventory/browser/MacOSUserEnumerator.h"

#include "base/config/names/Constants.h"
#include "platform/directory/DirectorySettings.h"
#include "platform/files/HeldFolder.h"

namespace zv::tasks {

std::filesystem::path MacOSUserEnumerator::defaultHomesFolder() {
  return platform::DirectorySettings::current().accountRoot / "home";
}

MacOSUserEnumerator::MacOSUserEnumerator(std::filesystem::path homesFolder)
    : homesFolder_(std::move(homesFolder)),
      logger_(std::string(Constants::ZVCore::bundleID), "macosuserenumerator") {}

std::vector<MacOSUserEnumerator::User> MacOSUserEnumerator::enumerateUsers() const {
  const auto homes = platform::HeldFolder::open(homesFolder_);
  // Merges a failed open into the listing's result, so the check below reports either error.
  const auto listing = homes ? homes->list() : std::unexpected(homes.error());
  if (!listing) {
    logger_.error("Could not list {} directory: {}", homesFolder_.string(),
                  listing.error().message());
    return {};
  }
  std::vector<User> users;
  for (const auto& entry : listing->entries) {
    if (entry.name.starts_with('_') || skipNames.contains(entry.name)) continue;
    if (entry.kind != platform::HeldFolder::EntryKind::folder) continue;
    // The folder's name serves as the user name; no account record is looked up.
    users.push_back({entry.name, homesFolder_ / entry.name});
  }
  return users;
}

}  // namespace zv::tasks
