#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// Where the directory layer finds the accounts it reads and changes, from the root-owned file
// "/etc/velmora/directory.json" under the system root, read once per process, for example
//
//   {"accountRoot": "/srv/fixture", "administratorsGroup": "wheel"}
//
// and otherwise the defaults below. A relative root or an unsafe group name is ignored.
struct DirectorySettings {
  static constexpr std::string_view kSettingsFile = "/etc/velmora/directory.json";

  // The folder whose etc/passwd, group, gshadow and shadow hold the accounts.
  std::filesystem::path accountRoot = "/";
  // The group whose members are administrators (Debian's sudoers grants it root).
  std::string administratorsGroup = "sudo";

  static DirectorySettings current();
  // Replaces them from now on (tests).
  static void set(const DirectorySettings& settings);
};

}  // namespace platform
