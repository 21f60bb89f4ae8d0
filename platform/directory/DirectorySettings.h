#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Where the directory layer finds the accounts it reads and changes, from the root-owned file
// "/etc/velmora/directory.json" under the system root, read once per process, for example
//
//   {"accountRoot": "/srv/fixture", "administratorsGroup": "wheel"}
//
// and otherwise the defaults below. A file that is present but cannot be used (a relative
// account root, an unsafe group name, a member of the wrong kind, a file that is not root's) is
// refused, never replaced by the machine's own accounts: it is named in one error line and the
// directory layer then reads and changes no account at all.
struct DirectorySettings {
  static constexpr std::string_view kSettingsFile = "/etc/velmora/directory.json";

  // The folder whose etc/passwd, group, gshadow and shadow hold the accounts.
  std::filesystem::path accountRoot = "/";
  // The group whose members are administrators (Debian's sudoers grants it root).
  std::string administratorsGroup = "sudo";
  // Why the settings file is refused; then no account is read or changed.
  std::optional<std::string> refusal;

  // The settings in force, read from the file once per process.
  static DirectorySettings current();
  // The file as it is now.
  static DirectorySettings read();
  // Replaces them from now on (tests).
  static void set(const DirectorySettings& settings);
};

}  // namespace platform
