// The built zveventprocessord started as a child process inside a temporary system root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <thread>

#include "base/config/names/Constants.h"
#include "base/config/names/MachServiceName.h"
#include "base/config/xpc/EventProcessorXPCProtocol.h"
#include "base/config/xpc/RemoteXPCService.h"
#include "base/security/HashAlgorithm.h"
#include "eventprocessor/tests/EventProcessorFixture.h"
#include "platform/codesign/CodeRequirement.h"
#include "testing/support/ChildProcess.h"

using namespace zv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string readText(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class EventProcessorProcessTest : public eventprocessor_test::EventProcessorTest {
 protected:
  void SetUp() override {
    EventProcessorTest::SetUp();
    writeRootOwned(platform::CodeRequirement::kTrustedProgramsFile,
                   fs::read_symlink("/proc/self/exe").string() + "\n" + ZV_ZVEVENTPROCESSORD +
                       "\n" + ZV_ZVCORED + "\n");
    writeRootOwned("/etc/velmora/log-levels", "com.velmora.zv.eventprocessor debug\n");
    testing_support::writeFile(agentPath("agentconfiguration.json"),
                               std::string(R"({"agentId": ")") + events_test::kAgentId +
                                   R"(", "platformId": ")" + kPlatformId + R"("})");
  }

  void writeRootOwned(std::string_view logical, const std::string& text) {
    const auto file = root_ / logical;
    testing_support::writeFile(file, text);
    ::chmod(file.c_str(), 0644);
  }

  std::unique_ptr<testing_support::ChildProcess> startDaemon() {
    return std::make_unique<testing_support::ChildProcess>(
        std::vector<std::string>{ZV_ZVEVENTPROCESSORD},
        std::vector<std::string>{"ZV_ROOT=" + root_.path().string()});
  }

  std::string daemonLog() const {
    return readText(root_ / "/var/log/velmora/zveventprocessord.log");
  }
  fs::path socket() const {
    return root_ / ("/var/run/velmora/" + MachServiceName::eventProcessor().rawValue);
  }

  bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  XPCResult<bool> processEvents() {
    const auto service =
        RemoteXPCService<EventProcessorXPCProtocol>::connect(MachServiceName::eventProcessor());
    return service
        .withValueCompletion<bool>([](auto& proxy, auto completion) {
          proxy.call(&EventProcessorXPCProtocol::processEvents, completion);
        })
        .get();
  }

  XPCResult<bool> updateFile(const std::string& url) {
    const auto service =
        RemoteXPCService<EventProcessorXPCProtocol>::connect(MachServiceName::eventProcessor());
    return service
        .withValueCompletion<bool>([url](auto& proxy, auto completion) {
          proxy.call(&EventProcessorXPCProtocol::updateFile, url, completion);
        })
        .get();
  }
};

// It keeps its status 0, and says on standard error why the start failed.
TEST_F(EventProcessorProcessTest, WithoutTheEventsFolderTheDaemonEndsWithoutListening) {
  auto daemon = startDaemon();
  const auto status = daemon->wait(20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << daemon->standardError();
  EXPECT_NE(daemon->standardError().find("zveventprocessord: Cannot proceed without an event "
                                         "database; exiting\nzveventprocessord: start failed\n"),
            std::string::npos)
      << daemon->standardError();
  const auto log = daemonLog();
  EXPECT_NE(log.find("Service socket: /var/run/velmora/com.velmora.zveventprocessor"),
            std::string::npos);
  EXPECT_NE(log.find("The event database could not be opened: Error while opening database file: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Cannot proceed without an event database; exiting"), std::string::npos);
  EXPECT_FALSE(fs::exists(socket()));
}

// A daemon killed between stamping and deleting leaves its rows stamped; the next one gives
// them back before it listens, and its first run reports them.
TEST_F(EventProcessorProcessTest, RowsOfARunThatDiedAreReportedAfterARestart) {
  const auto files = serveFileInventory();
  writer().addFeedbackEvent(kLocalPolicy, {}, "/usr/bin/tool", localSid(), "tool --flag");
  writer().addJustificationEvent(kLocalPolicy, {}, "/usr/bin/tool", localSid(), "because", "");
  query(
      "UPDATE QeAction SET EventId = '6A1C9D52-0000-4000-8000-000000000001';"
      "UPDATE QeJustification SET EventId = '6A1C9D52-0000-4000-8000-000000000001';");

  auto daemon = startDaemon();
  ASSERT_TRUE(waitUntil([&] { return fs::exists(socket()); })) << daemonLog();
  EXPECT_NE(daemonLog().find("2 rows left stamped by an earlier run go to the next batch."),
            std::string::npos)
      << daemonLog();
  const auto processed = processEvents();
  ASSERT_TRUE(processed) << processed.error().description;
  EXPECT_TRUE(*processed);
  ASSERT_EQ(spooledEvents().size(), 1u);
  EXPECT_NE(readText(spooledEvents().front()).find("tool --flag"), std::string::npos);
  EXPECT_EQ(query("SELECT COUNT(*) FROM QeAction; SELECT COUNT(*) FROM QeJustification;"),
            "0\n0\n");

  // A file event by URL; a path that is not UTF-8 cannot travel and is refused.
  const auto updated = updateFile("file:///Applications/Some%20App.app");
  ASSERT_TRUE(updated);
  EXPECT_TRUE(*updated);
  EXPECT_NE(files->waitForFileEvents(3).back().find("/Applications/Some App.app"),
            std::string::npos);
  const auto refused = updateFile("file:///tmp/%FF%FEname");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
}

// Root deleted or replaced the event database under the running daemon. The enforcement
// service's writer goes on in the file at the path, and so does the daemon, once a file is
// there, with one line, after reporting the rows left in the file it had (read from that file,
// their hashes included). Whichever of the two leaves the old file first, neither disturbs the
// other in the new one.
TEST_F(EventProcessorProcessTest, ADeletedOrReplacedDatabaseIsFollowedToTheFileAtItsPath) {
  serveFileInventory();
  const qel::QELFileHashes hashes = {
      {HashAlgorithm::sha256().uuid().uuidString(), std::string(64, 'a')}};
  const std::string hashText = "qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqo=";
  const auto replace = [&] {
    const auto fresh = databaseFile().parent_path() / "fresh.db";
    ASSERT_TRUE(qel::QELEventController::create(fresh));
    fs::rename(fresh, databaseFile());
  };
  struct Case {
    std::string name;
    std::string word;  // in the daemon's line
    std::function<void()> change;
    // A run before the writer writes again: the daemon looks at the path first.
    bool runBetween;
  };
  const Case cases[] = {
      {"replaced, the writer first", "replaced", replace, false},
      {"replaced, the daemon first", "replaced", replace, true},
      // Until the writer makes a new file, the daemon reads on in the one it has.
      {"deleted", "deleted", [&] { fs::remove(databaseFile()); }, true},
  };
  writer();
  auto daemon = startDaemon();
  ASSERT_TRUE(waitUntil([&] { return fs::exists(socket()); })) << daemonLog();
  std::size_t lines = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string oldRow = "/usr/bin/left-in-the-old-" + std::to_string(lines);
    const std::string newRow = "/usr/bin/written-to-the-new-" + std::to_string(lines);
    writer().addFeedbackEvent(kLocalPolicy, hashes, oldRow, localSid(), "old");
    c.change();
    if (c.runBetween) {
      ASSERT_TRUE(processEvents());
    }
    writer().addFeedbackEvent(kLocalPolicy, {}, newRow, localSid(), "new");
    const auto processed = processEvents();
    ASSERT_TRUE(processed) << processed.error().description;

    const auto spooledWith = [&](const std::string& text) {
      for (const auto& event : spooledEvents())
        if (const auto body = readText(event); body.find(text) != std::string::npos) return body;
      return std::string();
    };
    EXPECT_NE(spooledWith(oldRow).find(hashText), std::string::npos);
    EXPECT_NE(spooledWith(newRow), "") << daemonLog();
    EXPECT_EQ(query("SELECT COUNT(*) FROM QeAction;"), "0\n");
    const auto log = daemonLog();
    EXPECT_NE(log.find("The event database " + databaseFile().string() + " was " + c.word +
                       " while in use; the file now at its path is read from now on, after the "
                       "rows left in the one let go."),
              std::string::npos)
        << log;
    std::size_t found = 0;
    for (auto at = log.find("while in use"); at != std::string::npos;
         at = log.find("while in use", at + 1))
      ++found;
    EXPECT_EQ(found, ++lines);
  }
}

// The core daemon's manager, its interval shortened, makes the real daemon spool the rows.
TEST_F(EventProcessorProcessTest, TheCoreDaemonsManagerMakesTheDaemonSpoolTheRows) {
  fs::copy_file(testing_support::AgentCertificates::opensslConfiguration(),
                agentPath("Certificates/openssl_self.conf"), fs::copy_options::overwrite_existing);
  writeRootOwned("/etc/velmora/timing.json", R"({"eventProcessingInterval": 0.5})");
  writer().addFeedbackEvent(kLocalPolicy, {}, "/usr/bin/tool", localSid(), "tool");

  // As at an installation, the daemon is up before the core daemon has made the agent's
  // certificate; it signs with that certificate once it is there, without a restart.
  for (const auto* file : {"SelfSigned.cer", "SelfSigned.pem"})
    fs::remove(agentPath(std::string("Certificates/") + file));
  auto daemon = startDaemon();
  ASSERT_TRUE(waitUntil([&] { return fs::exists(socket()); })) << daemonLog();
  testing_support::ChildProcess core({ZV_ZVCORED}, {"ZV_ROOT=" + root_.path().string()});
  ASSERT_TRUE(waitUntil([&] { return spooledEvents().size() == 1; }, 30s))
      << daemonLog() << readText(root_ / "/var/log/velmora/zvcored.log");
  EXPECT_TRUE(waitUntil([&] { return query("SELECT COUNT(*) FROM QeAction;") == "0\n"; }));
}

}  // namespace
