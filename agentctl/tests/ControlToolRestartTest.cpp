// "restart" with a real qeld in the root: once the service manager has restarted the core
// daemon, the enforcement service takes the one-way "restart" and exits.
#include <sys/wait.h>

#include "agentctl/tests/ControlToolFixture.h"
#include "extension/app/tests/QeldChild.h"
#include "platform/launchd/Launchctl.h"
#include "platform/launchd/RecordingLaunchctl.h"
#include "zvcored/core/tests/AgentRootWithServer.h"

namespace agentctl_tests {
namespace {

using ControlToolRestartTest = ControlToolFixture;

TEST_F(ControlToolRestartTest, TheEnforcementServiceExitsAfterTheRestart) {
  core_tests::writeRootOwned(root, platform::Launchctl::kSettingsFile,
                             R"({"serviceManager": "recording"})");
  qeld_testing::QeldChild qeld(root.path(), {.logLevels = "com.quarvent.qeld debug\n"});
  ASSERT_TRUE(qeld.started());

  const auto result = run({"restart"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "Restarting the agent...\n") << result.err;
  EXPECT_TRUE(qeld.logged("System extension exiting in response to 'restart' message"));
  const auto status = qeld.process().wait(std::chrono::seconds(20));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(platform::RecordingLaunchctl(std::chrono::seconds(5)).daemonControls(),
            std::vector<std::string>{"restart com.velmora.zvcored"});
}

}  // namespace
}  // namespace agentctl_tests
