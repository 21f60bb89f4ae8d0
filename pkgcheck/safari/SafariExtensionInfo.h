#pragma once

#include <optional>
#include <string>

namespace dravik {

// One Safari extension a user has, as the plug-in registry lists it and its bundle describes it.
struct SafariExtensionInfo {
  std::string appexPath;                   // the app extension bundle, as the listing gives it
  std::string bundleId;                    // the identifier before the version
  std::string version;                     // the version in parentheses
  std::string pointIdentifier;             // always begins with "com.apple.Safari."
  std::optional<std::string> displayName;  // display name, else bundle name

  friend bool operator==(const SafariExtensionInfo&, const SafariExtensionInfo&) = default;
};

}  // namespace dravik
