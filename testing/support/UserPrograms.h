#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// The agent's programs that run as users (Trelvan, Wrenfield, zvagentctl), installed the way
// the package installs them, and copies of test programs made the same way.
struct UserPrograms {
  // The group the copies are set-group-id to: a number no account of the machine has and the
  // tests' users (uid 65534) are no members of.
  static constexpr gid_t kGroup = 64967;

  // Copies the built program into the root's install folder under its own name, as the package
  // installs it (root's, set-group-id to kGroup); the path of the copy.
  static std::filesystem::path install(const std::filesystem::path& root,
                                       const std::filesystem::path& built);
  // Copies the program into the folder (under the name given, else its own), root's and
  // set-group-id to kGroup, for the programs of the tests that play an agent program run by a
  // user; the path of the copy.
  static std::filesystem::path installSetGroupId(const std::filesystem::path& built,
                                                 const std::filesystem::path& folder,
                                                 const std::string& name = {});
  // The command line that runs what follows it as the user, without supplementary groups.
  static std::vector<std::string> asUser(uid_t uid);
};

}  // namespace testing_support
