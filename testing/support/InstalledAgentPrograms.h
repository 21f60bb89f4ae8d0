#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// One program of the agent's install folder with the information property list beside it.
struct InstalledProgram {
  std::string fileName;
  std::string bundleName;
  std::string bundleIdentifier;
  std::string version;
};

// The daemons and the enforcement service as an installation lays them out: the daemons in
// the install folder, the service in its bundle folder below it. Each program file is a small
// placeholder unless a built program is given for its name.
class InstalledAgentPrograms {
 public:
  static const std::vector<InstalledProgram>& daemons();
  static const InstalledProgram& enforcementService();

  // Installs every one under the system root (a test root or the run script's).
  static void install(const std::filesystem::path& root);
  static void installProgram(const std::filesystem::path& folder, const InstalledProgram& program);
};

}  // namespace testing_support
