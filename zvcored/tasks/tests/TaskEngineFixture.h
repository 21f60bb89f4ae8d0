#pragma once

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/config/settings/TimingSettings.h"
#include "platform/codesign/CodeRequirement.h"
#include "testing/clientitems/ClientItemFixtures.h"
#include "testing/companions/ServedCompanion.h"
#include "zvcored/clientitems/tests/ClientItemStoreFixture.h"
#include "zvcored/tasks/commands/CommandFactory.h"

namespace tasks_tests {

inline const zv::Uuid kShellScriptCommand = zv::uuidLiteral("B728DA95-7B21-46B6-A210-BA5697E25144");
inline const zv::Uuid kUnknownCommand = zv::uuidLiteral("0E0A0F00-7C1D-4E2B-9A55-00000000F000");
inline const zv::Uuid kLocalUserGroupInventoryCommand =
    zv::uuidLiteral("D1DE4815-2874-4CDE-9298-138BB20F7B30");

// A registered agent's client item store against the development server (see
// ClientItemStoreFixture), the commands' services over it, and this test program trusted by the
// agent's services, so that the companion stand-ins it serves let its commands in.
class TaskEngineFixture : public clientitems_tests::ClientItemStoreFixture {
 protected:
  void SetUp() override {
    ClientItemStoreFixture::SetUp();
    writeRootOwned(platform::CodeRequirement::kTrustedProgramsFile,
                   std::filesystem::read_symlink("/proc/self/exe").string() + "\n");
  }

  void writeRootOwned(std::string_view logical, const std::string& text) {
    const auto file = root / logical;
    testing_support::writeFile(file, text);
    ::chmod(file.c_str(), 0644);
  }
  // The timing settings, as the JSON members given ("\"a\": 1, \"b\": 2").
  void setTiming(const std::string& members) {
    writeRootOwned(zv::TimingSettings::kLogicalPath, "{" + members + "}");
  }

  // Serves the sample command item of testing/clientitems/commands under its id.
  void serveCommandItem(const zv::Uuid& id, const std::string& sample) {
    serveItem(id, testing_support::clientItemXml("commands/" + sample + ".xml"),
              zv::ClientItemType::clientCommand());
  }

  zv::tasks::CommandServices services() {
    return {.clientItems = [this] { return manager; },
            .registration = [] { return std::shared_ptr<zv::RegistrationManager>(); },
            .serviceAccount = [this] { return provisioning; }};
  }
};

}  // namespace tasks_tests
