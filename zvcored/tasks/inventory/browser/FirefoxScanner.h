#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/Logger.h"
#include "zvcored/tasks/inventory/browser/DiscoveredBrowserExtension.h"
#include "zvcored/tasks/inventory/browser/UserHome.h"

namespace zv::tasks {

// Finds the Firefox extensions of one user: the profiles that "profiles.ini" lists, and in
// each profile's "extensions.json" the add-ons of type "extension" installed in the profile
// ("app-profile") or by the administrator ("app-system-profile"); built-in, system and theme
// add-ons are left out. A profile path, relative or absolute, counts only when it lies inside
// the user's home, reached without a link. Everything is read as UserHome allows, within
// BrowserScanLimits; nothing fails towards the caller.
class FirefoxScanner {
 public:
  // Where Firefox keeps its data below a home, the first found is read.
  static constexpr std::string_view kDataFolders[] = {".mozilla/firefox",
                                                      ".config/mozilla/firefox"};
  static constexpr const char* kAddonsHost = "addons.mozilla.org";
  static constexpr const char* kAddonsDownloadHost = "addons.cdn.mozilla.net";

  // One profile section of "profiles.ini" that has a "Path=".
  struct ListedProfile {
    std::string path;
    std::optional<std::string> name;
    bool isRelative = true;
    friend bool operator==(const ListedProfile&, const ListedProfile&) = default;
  };

  FirefoxScanner();

  std::vector<DiscoveredBrowserExtension> scan(const std::string& userName,
                                               const UserHome& home) const;

  // The profile sections of a "profiles.ini" text, in file order.
  static std::vector<ListedProfile> parseProfilesIni(std::string_view text);
  // The install source of an add-on in `location` from `sourceURI`, looking at its
  // "signedState" when the address is empty or a local file.
  static std::string installSource(std::string_view location, std::string_view sourceURI,
                                   const nlohmann::json& addon);

 private:
  // A profile folder that was there when the list was read, opened again when it is scanned so
  // that a user's many profiles never hold many descriptors at once.
  struct Profile {
    std::string name;
    const platform::HeldFolder* base;  // the data folder or the home
    std::filesystem::path relative;
    std::filesystem::path path;  // for messages
  };

  std::vector<Profile> enumerateProfiles(const platform::HeldFolder& data,
                                         const UserHome& home) const;
  std::optional<Profile> commitProfile(const ListedProfile& listed,
                                       const platform::HeldFolder& data,
                                       const UserHome& home) const;
  std::vector<DiscoveredBrowserExtension> scanProfile(const Profile& profile,
                                                      const std::string& userName,
                                                      const UserHome& home) const;

  platform::Logger logger_;
};

}  // namespace zv::tasks
