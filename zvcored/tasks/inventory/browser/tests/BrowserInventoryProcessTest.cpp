// The built zvcored, started as a child in a temporary system root, runs the browser extension
// inventory the development server hands it as a task, over the homes of fixture accounts, and
// spools one signed event.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/config/names/Constants.h"
#include "base/server/catalogues/ClientItemType.h"
#include "platform/codesign/CodeRequirement.h"
#include "platform/directory/DirectorySettings.h"
#include "platform/process/CommandRunner.h"
#include "testing/support/AgentCertificates.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/Locations.h"
#include "testing/support/TestRoot.h"
#include "zvcored/core/tests/AgentRootWithServer.h"
#include "zvcored/tasks/inventory/browser/tests/BrowserHomes.h"

using namespace zv;
using namespace std::chrono_literals;
using namespace browser_tests;
using testing_support::readFile;

namespace {

// The server stores the command under this id and the task refers to it by the same one.
constexpr const char* kCommandId = "9DC0F3C3-A842-4ABD-A954-6B8875C34F7E";

// Prepares everything the daemon reads as files under its root, because a child process can't see
// objects replaced in the test's own memory.
class BrowserInventoryProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip also returns from SetUp, so no root is prepared and the test body doesn't run.
    if (auto why = testing_support::whyCallerCheckCannotRun()) GTEST_SKIP() << *why;
    core_tests::prepareDaemonRoot(root, certificates, ZV_ZVCORED);
    // A short polling interval lets the daemon pick up the task well within the test's wait.
    writeRootOwned("/etc/velmora/timing.json", R"({"taskPollingInterval": 0.5})");
    // Points the daemon's account lookup at the fixture's passwd and group files; the in-process
    // override used by other tests wouldn't reach it.
    writeRootOwned(platform::DirectorySettings::kSettingsFile,
                   nlohmann::json{{"accountRoot", accounts.path()}}.dump());
  }

  void writeRootOwned(std::string_view logical, const std::string& text) {
    core_tests::writeRootOwned(root, logical, text);
  }

  // The agent's root with the development server, which also serves the command.
  std::unique_ptr<devserver::DevServer> serve() {
    auto server = core_tests::serveAgentRoot(root, agentDirectory, ZV_XMLSECTOOL,
                                             {{"installCode", "PROCESS-TEST-CODE"}});
    // A server that failed to start is returned as null for the test to assert on.
    if (server)
      server->clientItems().put(
          {.itemId = kCommandId,
           .xml = readFile(testing_support::sourceDirectory() /
                           "testing/clientitems/commands/BrowserExtensionInventoryCommand.xml"),
           .typeId = ClientItemType::clientCommand().id().uuidString()});
    return server;
  }

  std::vector<fs::path> spooled() const {
    std::vector<fs::path> files;
    // The daemon keeps running while the test looks, and may already have taken the event on from
    // Ready, so every stage of delivery is searched.
    for (const auto* folder : {"Ready", "InProgress", "Completed", "Errored"})
      if (const auto path = agentDirectory / "Transfer" / folder; fs::exists(path))
        for (const auto& entry : fs::directory_iterator(path)) files.push_back(entry.path());
    return files;
  }

  std::string logText() const {
    // Used mostly in failure messages, so a log not written yet gives an empty text instead of an
    // error.
    return fs::exists(root / "/var/log/velmora/zvcored.log")
               ? readFile(root / "/var/log/velmora/zvcored.log")
               : "";
  }

  testing_support::TestRoot root;
  testing_support::LogCapture log;
  testing_support::TempDir accounts{"accounts"};
  fs::path agentDirectory = root / Constants::Directory::defaultAgentDirectoryPath;
  fs::path certificates = agentDirectory / "Certificates";
};

TEST_F(BrowserInventoryProcessTest, ATaskFromTheServerBecomesOneSignedInventoryEvent) {
  // The home is written as /home/alice but its files lie below the account root, at
  // accounts/home/alice.
  testing_support::writeFile(accounts / "etc/passwd", "alice:x:1001:20::/home/alice:/bin/sh\n");
  testing_support::writeFile(accounts / "etc/group", "staff:x:20:\n");
  const auto alice = accounts / "home/alice";
  addChromiumExtension(alice / kChromeData / "Default", "processfixture", "1.10.0_0",
                       updateManifest("https://clients2.google.com/service/update2/crx"));
  // Location 1 alone would read as "Sideloaded"; with from_webstore set it becomes the "WebStore"
  // the row query looks for.
  testing_support::writeFile(
      alice / kChromeData / "Default/Preferences",
      preferences({{"processfixture", {{"location", 1}, {"from_webstore", true}}}}));
  const auto server = serve();
  ASSERT_TRUE(server);
  // Queued before the daemon starts. The server is also declared before the daemon, so it is
  // destroyed after it and stays up as long as the child runs.
  const auto task = server->addTask(kCommandId);

  testing_support::ChildProcess daemon({ZV_ZVCORED}, {"ZV_ROOT=" + root.path().string()});
  const auto finished = [&] {
    const auto statuses = server->taskStatuses(task);
    // Any state from 2 up ends the wait, so a task that ends otherwise fails at once on the exact
    // check below instead of running into the timeout.
    return !statuses.empty() && statuses.back().value("InstanceState", 0) >= 2;
  };
  // 3000 waits of 10 ms give the daemon at least 30 seconds.
  for (int wait = 0; wait < 3000 && !finished(); ++wait) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(finished()) << logText();
  EXPECT_EQ(server->taskStatuses(task).back().value("InstanceState", 0), 2) << logText();

  const auto files = spooled();
  // Asserted because front() is called on the list next.
  ASSERT_EQ(files.size(), 1u) << logText();
  const auto verified =
      platform::runCommand({"xmlsec1", "--verify", "--pubkey-cert-pem",
                            (certificates / "SelfSigned.cer").string(), files.front().string()});
  ASSERT_TRUE(verified && verified->exitedWith(0))
      << (verified ? verified->standardError : verified.error());
  // The whole chain in one row: folder 1.10.0_0 gives version 1.10.0, and with no disable reasons
  // c6 is 1.
  const auto rows = platform::runCommand(
      {"xmllint", "--xpath",
       "count(//*[local-name()='row'][@c3='Chrome'][@c4='Default'][@c5='1.10.0'][@c6='1']"
       "[@c7='WebStore'])",
       files.front().string()});
  ASSERT_TRUE(rows);
  // The tool ends its output with a newline, which is compared here too.
  EXPECT_EQ(rows->standardOutput, "1\n");
  EXPECT_NE(logText().find("Found 1 Chrome extensions total for user alice"), std::string::npos)
      << logText();
}

}  // namespace
