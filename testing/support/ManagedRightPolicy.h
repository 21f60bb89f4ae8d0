#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/config/names/Constants.h"
#include "enforcement/policy/config/QELConfigurator.h"
#include "testing/clientitems/ClientItemFixtures.h"
#include "testing/support/ClientItemFixtureDatabase.h"
#include "testing/support/TestRoot.h"

namespace testing_support {

// What a real qeld in the root needs to give every program in `folder` (a real path inside the
// root) the right `right`: the agent directory, a client item database holding a folder filter,
// the right's action and a policy for all processes joining them, and the agent configuration
// that enables that policy. Header-only: it names the enforcement family's configuration path,
// which this library does not link.
inline void writeManagedRightPolicy(const TestRoot& root, const std::filesystem::path& folder,
                                    std::string_view right) {
  std::filesystem::create_directories(
      root / std::string(zv::Constants::Directory::defaultAgentDirectoryPath));
  const std::string items = "/var/lib/velmora/test-items.db";
  std::filesystem::create_directories((root / items).parent_path());
  ClientItemFixtureDatabase database(root / items);
  database.add({
      {"RIGHTS-FILTER", "2936aa58-0006-4950-b615-89dfbc38c1a2", "",
       clientItemWithId("FileSpecificationFilterContract", "RIGHTS-FILTER",
                        "<FilePath>" + folder.string() + "</FilePath>")},
      {"RIGHTS-ACTION", "1a4c15d8-3480-432c-9aec-2cc26137af95", "",
       clientItemWithId("AuthorizationDBRightContract", "RIGHTS-ACTION",
                        "<Right>" + std::string(right) + "</Right>")},
      {"RIGHTS-POLICY", "d1ac38e2-3758-4aa0-a886-f306a8e0a993",
       "3b307399-b6ee-4605-9c2c-00e107293ac7",
       clientItemWithId(
           "ApplicationControlPolicyContract", "RIGHTS-POLICY",
           "<Priority>1</Priority><PositiveFileFilterIds><a:guid>RIGHTS-FILTER</a:guid>"
           "</PositiveFileFilterIds><ApplicationActionIds><a:guid>RIGHTS-ACTION</a:guid>"
           "</ApplicationActionIds><AppliesToAllProcesses>true</AppliesToAllProcesses>")},
  });
  const auto configuration = root / qel::QELDefaultAgentConfigurationPath;
  writeFile(configuration, R"({"clientItemsDatabasePath": ")" + items +
                               R"(", "enabledPolicies": ["RIGHTS-POLICY"]})");
  ::chmod(configuration.c_str(), 0644);
}

}  // namespace testing_support
