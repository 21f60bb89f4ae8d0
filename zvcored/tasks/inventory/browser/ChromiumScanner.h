#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/Logger.h"
#include "zvcored/tasks/inventory/browser/DiscoveredBrowserExtension.h"
#include "zvcored/tasks/inventory/browser/UserHome.h"

namespace zv::tasks {

// What a profile's preferences say of one extension.
struct ChromiumExtensionState {
  std::optional<std::int64_t> location;
  bool fromWebStore = false;
  // A single number n counts as [n], so 0 is a reason too.
  std::optional<std::vector<std::int64_t>> disableReasons;
};

// Finds the extensions of one user in a browser of the Chromium family. Every folder of the
// browser's data folder with an "Extensions" entry is a profile; each folder of its
// "Extensions" is an extension, reported at its newest version folder (by natural order of the
// name up to "_") when that holds a "manifest.json". Install source and enabled state come from
// "Secure Preferences", or from "Preferences" when that gives no extension state. Built-in
// extensions (locations 5 and 10) are left out. Everything is read through the user's home as
// UserHome allows, within BrowserScanLimits; nothing fails towards the caller.
class ChromiumScanner {
 public:
  using States = std::map<std::string, ChromiumExtensionState, std::less<>>;

  ChromiumScanner(std::string browserName, std::filesystem::path relativeDataPath);

  // The chosen instances: Chrome's and Edge's data folders on this system.
  static ChromiumScanner chrome();
  static ChromiumScanner edge();

  const std::string& browserName() const { return browserName_; }

  std::vector<DiscoveredBrowserExtension> scan(const std::string& userName,
                                               const UserHome& home) const;

  // The extension states of a preference file's text; nothing when it is not JSON or has no
  // "extensions"/"settings" object.
  static std::optional<States> parsePreferences(std::string_view text);

 private:
  struct Profile {
    std::string name;
    platform::HeldFolder folder;
  };

  // The names of the profiles; each is opened again when it is scanned, so that a user's many
  // profiles never hold many descriptors at once.
  std::vector<std::string> enumerateProfiles(
      const std::expected<platform::HeldFolder, std::error_code>& data,
      const std::string& dataPath) const;
  std::vector<DiscoveredBrowserExtension> scanProfile(const Profile& profile, const States& states,
                                                      const std::string& userName,
                                                      const UserHome& home) const;
  std::optional<std::string> readManifestUpdateUrl(const platform::HeldFolder& extension,
                                                   const std::filesystem::path& manifest,
                                                   const UserHome& home) const;
  std::optional<States> parsePreferencesFile(const Profile& profile, const std::string& file,
                                             const UserHome& home) const;

  std::string browserName_;
  std::filesystem::path relativeDataPath_;
  platform::Logger logger_;
};

}  // namespace zv::tasks
