/*
 * Runs LogManager through its two jobs: exporting collected logs as a compressed archive, and
 * switching diagnostic logging on and off together with a marker file. The fixture places
 * destinations and marker under a test root and hands the manager a recording log tool, so a test
 * can check what was asked of the tool, what was logged and which files remain. Destinations
 * travel as percent-encoded file URLs, and the caller's credentials go with them. Two tests
 * replace the recording tool with the Linux one to work on real log and level files. The tool's
 * hooks and failure settings must be set before the call that is meant to meet them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/thread_pool.hpp>
#include <atomic>
#include <thread>

#include "base/config/util/Url.h"
#include "platform/log/LogLevelFile.h"
#include "platform/log/LogSink.h"
#include "platform/log/LogSystem.h"
#include "platform/log/RecordingLogTool.h"
#include "platform/log/linux/LinuxLogTool.h"
#include "platform/process/CommandRunner.h"
#include "testing/support/TestRoot.h"
#include "zvcored/core/LogManager.h"

using namespace zv;
namespace fs = std::filesystem;

namespace {

// Given to the manager without the test root in front; the marker file is nevertheless expected
// below the root, so a test must create this folder there before switching logging on.
constexpr const char* kAgentDirectory = "/Library/Application Support/Velmora/Agent";

// A file URL as the callers send it: percent-encoded.
std::string fileUrl(const fs::path& path) { return zv::fileUrl(path.string()); }

// Needs bsdtar on the machine. A run that fails is recorded as a test failure and yields an empty
// string, so the caller's comparison still goes on.
std::string listing(const fs::path& archive) {
  auto result = platform::runCommand({"bsdtar", "-tf", archive.string()});
  EXPECT_TRUE(result && result->exitedWith(0)) << (result ? result->standardError : result.error());
  return result ? result->standardOutput : "";
}

// Member order matters: destinations is computed from root, and the thread pool comes after the
// root, log, temporary folder and tool, so its thread is joined before those are destroyed.
class LogManagerTest : public ::testing::Test {
 protected:
  // The member initializer merely names the folder; the exports need it to exist.
  void SetUp() override { fs::create_directories(destinations); }

  // Null selects the fixture's recording tool. A test that passes its own tool gets nothing from
  // collections(), which reads the fixture's. Managers made in one test share the temporary
  // folder, the pool and, by default, the tool's record.
  LogManager manager(std::shared_ptr<platform::LogTool> logTool = nullptr) {
    return LogManager(logTool ? logTool : tool, kAgentDirectory, thread.get_executor(),
                      temporary.path());
  }
  // The tool records level changes in the same list, so these are filtered out by name. The result
  // is a copy and does not follow later exports.
  std::vector<platform::RecordingLogTool::Operation> collections() const {
    std::vector<platform::RecordingLogTool::Operation> found;
    for (const auto& operation : tool->operations())
      if (operation.name == "collect") found.push_back(operation);
    return found;
  }
  // Looks for leftovers inside the folder; the folder itself has to survive an export, because
  // is_empty throws when it is missing.
  bool temporaryFolderIsEmpty() const { return fs::is_empty(temporary.path()); }

  testing_support::TestRoot root;
  testing_support::LogCapture log;
  testing_support::TempDir temporary;
  fs::path destinations = root / "/home/admin/Desktop";
  std::shared_ptr<platform::RecordingLogTool> tool = std::make_shared<platform::RecordingLogTool>();
  asio::thread_pool thread{1};
  // The test process itself as the one who asks (root on the test machines, as under sudo).
  platform::UserCredentials self{.uid = ::geteuid(), .gid = ::getegid(), .groups = {::getegid()}};
};

// Opens every folder from the temporary folder down to `folder` for others to pass through.
void openToOthers(const fs::path& folder) {
  // Works upwards and leaves the temporary folder itself alone: for /tmp/x/home it opens home,
  // then x, and stops at /tmp. The has_relative_path test ends the walk at "/", which is its own
  // parent and would otherwise loop forever.
  for (auto path = folder; path != fs::temp_directory_path() && path.has_relative_path();
       path = path.parent_path())
    fs::permissions(path, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
}

// lstat reports on the entry itself, so a link at the archive's name would show as a link and not
// as its target. If it fails, the zeroed result reads as owner 0, so the expectation here is what
// reveals the failure.
struct stat statusOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

}  // namespace

TEST_F(LogManagerTest, ExportsTheCollectionAsAnArchiveAtTheDestination) {
  // The listing checked below holds entries.log alone, so this extra folder must not reach the
  // archive.
  tool->extraFolders = {"dsc"};
  fs::perms collectingFolder{};
  // The mode has to be read during the collection, since the folder is gone once the export
  // returns. This relies on the tool recording the operation before it calls the hook.
  tool->whileCollecting = [&] {
    collectingFolder = fs::status(tool->operations().back().output.parent_path()).permissions();
  };
  ASSERT_TRUE(manager().exportLogs(fileUrl(destinations / "agent logs"), self));

  const auto archive = destinations / "agent logs.logarchive.tar.xz";
  ASSERT_TRUE(fs::is_regular_file(archive));
  EXPECT_EQ(listing(archive), "entries.log\n");
  EXPECT_EQ(collectingFolder, fs::perms::owner_all) << "the logs are collected privately";
  EXPECT_TRUE(temporaryFolderIsEmpty());

  ASSERT_EQ(collections().size(), 1u);
  EXPECT_EQ(collections()[0].subsystems, LogManager::subsystemsToCollect());
  // The output path is chosen by the manager, so it is taken from the record to complete the
  // expected command line below.
  const auto output = collections()[0].output;
  EXPECT_EQ(output.filename(), "agent logs.logarchive");
  EXPECT_TRUE(log->contains(
      "Started agent logs exporting using command: \"log collect --predicate subsystem == "
      "'com.velmora.qel' || subsystem == 'com.velmora.qel.common' || subsystem == "
      "'com.velmora.qel.authplugin' || subsystem == 'com.velmora.zv.Wrenfield' || subsystem == "
      "'com.velmora.zv.agentctl' || subsystem == 'com.velmora.zv.core' || subsystem == "
      "'com.velmora.zv.eventprocessor' || subsystem == 'com.velmora.zv.eventuploader' || "
      "subsystem == 'com.velmora.zv.fileinventory' || subsystem == "
      "'com.velmora.zv.localsecurity' || subsystem == 'com.velmora.zv.common' || subsystem == "
      "'com.apple.Authorization' --output " +
      output.string() + "\""));
  EXPECT_TRUE(log->contains("Agent logs exporting successfully completed."));
}

TEST_F(LogManagerTest, TheArchiveExtensionIsAddedUnlessThePathHasItExactly) {
  // The extension is compared with case, so b.LOGARCHIVE gains a second one. Dot-dot parts and a
  // trailing slash are resolved before the name is formed: sub/../d becomes d, and e/ becomes e.
  const struct {
    const char* given;
    const char* delivered;
  } cases[] = {
      {"a.logarchive", "a.logarchive.tar.xz"}, {"b.LOGARCHIVE", "b.LOGARCHIVE.logarchive.tar.xz"},
      {"c.txt", "c.txt.logarchive.tar.xz"},    {"sub/../d", "d.logarchive.tar.xz"},
      {"e/", "e.logarchive.tar.xz"},
  };
  // A lookup of sub/.. in the file system fails unless sub exists.
  fs::create_directories(destinations / "sub");
  for (const auto& each : cases) {
    EXPECT_TRUE(manager().exportLogs(fileUrl(destinations / each.given), self)) << each.given;
    EXPECT_TRUE(fs::is_regular_file(destinations / each.delivered)) << each.delivered;
  }
}

TEST_F(LogManagerTest, FolderLinksInTheDestinationAreResolved) {
  fs::create_directories(destinations / "real");
  fs::create_directory_symlink(destinations / "real", destinations / "linked");
  ASSERT_TRUE(manager().exportLogs(fileUrl(destinations / "linked/logs"), self));
  EXPECT_TRUE(fs::is_regular_file(destinations / "real/logs.logarchive.tar.xz"));
}

// The archive is made with the rights of the one who asked: only where they may write, never
// through a link at its name or a folder they may not enter, readable by them alone. An
// administrator's export as root (through sudo) into their own home still works.
TEST_F(LogManagerTest, TheArchiveIsMadeWithTheRightsOfTheOneWhoAsked) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a file as another user needs root";
  const platform::UserCredentials nobody{.uid = 65534, .gid = 65534, .groups = {65534}};
  const auto own = destinations / "nobody";
  const auto rootOnly = destinations / "root-only";
  const auto shared = destinations / "shared";
  for (const auto& folder : {own, rootOnly, shared}) fs::create_directories(folder);
  // Opens destinations and its parents but not the three folders inside, so a refusal below comes
  // from those folders' own modes and not from a closed parent.
  openToOthers(destinations);
  ASSERT_EQ(::chown(own.c_str(), nobody.uid, nobody.gid), 0);
  fs::permissions(own, fs::perms::owner_all);
  fs::permissions(rootOnly, fs::perms::owner_all);
  // Anyone may create files here, so the refusal of shared/trap can only come from the link at the
  // archive's name.
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  // The target does not exist. Following the link would create it inside rootOnly, which the
  // emptiness check below would notice.
  fs::create_symlink(rootOnly / "planted", shared / "trap.logarchive.tar.xz");
  fs::create_directory_symlink(rootOnly, own / "into-root");

  ASSERT_TRUE(manager().exportLogs(fileUrl(own / "logs"), nobody));
  const auto delivered = statusOf(own / "logs.logarchive.tar.xz");
  EXPECT_EQ(delivered.st_uid, nobody.uid);
  // The mask drops the file type and keeps the permission, set-id and sticky bits, so the mode
  // must be exactly 0600.
  EXPECT_EQ(delivered.st_mode & 07777, 0600u);
  EXPECT_FALSE(listing(own / "logs.logarchive.tar.xz").empty());

  for (const auto& refused : {rootOnly / "logs", own / "into-root" / "logs", shared / "trap"})
    EXPECT_FALSE(manager().exportLogs(fileUrl(refused), nobody)) << refused;
  EXPECT_TRUE(fs::is_empty(rootOnly)) << "nothing of the export reached the root-only folder";
  EXPECT_TRUE(log->contains("Unable to create '" + (shared / "trap.logarchive.tar.xz").string() +
                            "': File exists"));

  // Has to come after the emptiness check, because this export puts an archive into rootOnly.
  ASSERT_TRUE(manager().exportLogs(fileUrl(rootOnly / "logs"), self));
  const auto asRoot = statusOf(rootOnly / "logs.logarchive.tar.xz");
  EXPECT_EQ(asRoot.st_uid, 0u);
  EXPECT_EQ(asRoot.st_mode & 07777, 0600u);
  EXPECT_TRUE(temporaryFolderIsEmpty());
}

TEST_F(LogManagerTest, BadDestinationsAreRefusedBeforeAnythingIsCollected) {
  testing_support::writeFile(destinations / "taken.logarchive", "mine");
  // A check that follows links would find nothing at this name; the link itself must count as an
  // existing file.
  fs::create_symlink(destinations / "nowhere", destinations / "dangling.logarchive");
  const struct {
    std::string url;
    std::string line;
  } cases[] = {
      {"https://example.com/logs",
       "URL https://example.com/logs doesn't represent a valid path "
       "to a file."},
      {"file://", "URL file:// doesn't represent a valid path to a file."},
      {"file:///", "URL file:/// doesn't represent a valid path to a file."},
      {"not a url", "URL not a url doesn't represent a valid path to a file."},
      {fileUrl(destinations / "taken"),
       "File at path \"" + (destinations / "taken.logarchive").string() + "\" already exists."},
      {fileUrl(destinations / "dangling"),
       "File at path \"" + (destinations / "dangling.logarchive").string() + "\" already exists."},
  };
  for (const auto& each : cases) {
    EXPECT_FALSE(manager().exportLogs(each.url, self)) << each.url;
    EXPECT_TRUE(log->contains(each.line)) << each.line;
  }
  // The managers in the loop share one tool, so this covers all the cases at once.
  EXPECT_TRUE(collections().empty());
  EXPECT_EQ(testing_support::readFile(destinations / "taken.logarchive"), "mine");
}

TEST_F(LogManagerTest, AnExistingArchiveStopsTheExportAtTheFinalMoveAndIsKept) {
  testing_support::writeFile(destinations / "logs.logarchive.tar.xz", "older export");
  EXPECT_FALSE(manager().exportLogs(fileUrl(destinations / "logs"), self));
  // Unlike a taken .logarchive name, a taken .logarchive.tar.xz name is not noticed up front: the
  // collection runs once and the failure comes at delivery.
  EXPECT_EQ(collections().size(), 1u);
  EXPECT_TRUE(log->contains("Failed to copy the '"));
  EXPECT_EQ(testing_support::readFile(destinations / "logs.logarchive.tar.xz"), "older export");
  EXPECT_TRUE(temporaryFolderIsEmpty());
}

TEST_F(LogManagerTest, AFailedCollectionLeavesNothingBehind) {
  tool->failCollection = true;
  EXPECT_FALSE(manager().exportLogs(fileUrl(destinations / "logs"), self));
  EXPECT_TRUE(log->contains("Agent logs exporting failed."));
  EXPECT_TRUE(log->contains("Return code: 74\nOutput: \nError: collection failed"));
  EXPECT_TRUE(temporaryFolderIsEmpty());
  EXPECT_TRUE(fs::is_empty(destinations));
}

TEST_F(LogManagerTest, ExportsTheAgentsLogFilesAcrossFileSystems) {
  std::error_code ignored;
  const fs::path shm = "/dev/shm";
  // The error_code overload turns a missing folder into false instead of an exception.
  if (!fs::is_directory(shm, ignored)) GTEST_SKIP() << "no second file system at /dev/shm";
  const fs::path systemLogs = root / "/var/log/velmora";
  testing_support::writeFile(
      systemLogs / "zvcored.log",
      platform::formatLogLine({std::chrono::system_clock::now(), platform::LogLevel::Info,
                               "com.velmora.zv.core", "core", "Task polling started."}));
  auto linuxTool = std::make_shared<platform::LinuxLogTool>(
      root / "/etc/velmora/log-levels", platform::LogSources{false, {{"system", systemLogs, {}}}});
  // A rename cannot cross file systems, so delivery from here has to copy the data. The process id
  // keeps parallel runs apart.
  const fs::path temporaryFolder = shm / ("zvlogs-" + std::to_string(::getpid()));
  fs::create_directories(temporaryFolder);
  LogManager onOtherFileSystem(linuxTool, kAgentDirectory, thread.get_executor(), temporaryFolder);

  ASSERT_TRUE(onOtherFileSystem.exportLogs(fileUrl(destinations / "logs"), self));
  const auto archive = destinations / "logs.logarchive.tar.xz";
  // The source's label, "system", becomes the folder name inside the archive.
  EXPECT_EQ(listing(archive), "system/\nsystem/zvcored.log\n");
  EXPECT_TRUE(fs::is_empty(temporaryFolder));
  fs::remove_all(temporaryFolder);
}

TEST_F(LogManagerTest, ASecondExportWaitsForTheFirst) {
  std::atomic<int> running{0};
  std::atomic<int> mostAtOnce{0};
  // The sleep holds the collection open long enough for an overlapping one to raise running to 2.
  // When they take turns, the count goes 1, 0, 1, 0 and the maximum stays 1.
  tool->whileCollecting = [&] {
    mostAtOnce = std::max(mostAtOnce.load(), ++running);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    --running;
  };
  // Both threads use this one manager, so the test shows waiting within a single object.
  auto shared = manager();
  // Plain bools suffice: each is written by one thread and read after that thread is joined.
  bool first = false;
  bool second = false;
  std::thread a([&] { first = shared.exportLogs(fileUrl(destinations / "first"), self); });
  std::thread b([&] { second = shared.exportLogs(fileUrl(destinations / "second"), self); });
  a.join();
  b.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_EQ(mostAtOnce.load(), 1);
  EXPECT_EQ(collections().size(), 2u);
}

TEST_F(LogManagerTest, DiagnosticLoggingSwitchesEverySubsystemAndTheMarkerFile) {
  auto logs = manager();
  const auto marker = root / "/Library/Application Support/Velmora/Agent/log_persistence_enabled";
  EXPECT_EQ(logs.diagnosticLoggingMarkerFile(), marker);
  fs::create_directories(marker.parent_path());

  ASSERT_TRUE(logs.setDiagnosticLogging(true));
  EXPECT_TRUE(logs.isDiagnosticLoggingEnabled());
  // Enabling twice succeeds and sends the level to each subsystem again, hence twice the number of
  // operations below.
  ASSERT_TRUE(logs.setDiagnosticLogging(true));
  const auto operations = tool->operations();
  ASSERT_EQ(operations.size(), 2 * LogManager::subsystemsToCollect().size());
  for (size_t i = 0; i < LogManager::subsystemsToCollect().size(); ++i) {
    EXPECT_EQ(operations[i].subsystems, std::vector{LogManager::subsystemsToCollect()[i]});
    EXPECT_EQ(operations[i].level, platform::LogLevel::Debug);
  }
  EXPECT_TRUE(log->contains(
      "Enable diagnostic logging using command: \"log config --mode level:debug --mode "
      "persist:debug --subsystem com.velmora.zv.core\""));
  EXPECT_TRUE(
      log->contains("Diagnostic logging is enabled successfully for a subsystem "
                    "com.velmora.qel.common."));
  EXPECT_TRUE(log->contains("Marker file for diagnostic logging created successfully."));

  ASSERT_TRUE(logs.setDiagnosticLogging(false));
  EXPECT_FALSE(logs.isDiagnosticLoggingEnabled());
  // No level stands for a reset, matching the --reset in the logged command.
  EXPECT_EQ(tool->operations().back().level, std::nullopt);
  EXPECT_TRUE(
      log->contains("Disable diagnostic logging using command: \"log config --reset --subsystem "
                    "com.apple.Authorization\""));
  // The marker is already gone, so disabling again fails, whereas enabling again does not.
  EXPECT_FALSE(logs.setDiagnosticLogging(false));
  EXPECT_TRUE(log->contains("Failed to delete the marker file for diagnostic logging."));
}

TEST_F(LogManagerTest, OneFailingSubsystemLeavesTheMarkerAsItWas) {
  tool->failingSubsystems = {"com.velmora.zv.core"};
  auto logs = manager();
  fs::create_directories(logs.diagnosticLoggingMarkerFile().parent_path());
  EXPECT_FALSE(logs.setDiagnosticLogging(true));
  // The failure does not end the loop: the remaining subsystems are still tried, yet the call
  // returns false and no marker appears.
  EXPECT_EQ(tool->operations().size(), LogManager::subsystemsToCollect().size());
  EXPECT_FALSE(logs.isDiagnosticLoggingEnabled());
  EXPECT_TRUE(
      log->contains("Diagnostic logging enabling failed for a subsystem "
                    "com.velmora.zv.core."));
}

TEST_F(LogManagerTest, OnThisMachineLevelsReachEveryProgramThroughTheLevelFile) {
  const auto levelFile = root / "/etc/velmora/log-levels";
  // Empty log sources are enough, as nothing is exported here.
  auto logs = manager(std::make_shared<platform::LinuxLogTool>(levelFile, platform::LogSources{}));
  fs::create_directories(logs.diagnosticLoggingMarkerFile().parent_path());
  ASSERT_TRUE(logs.setDiagnosticLogging(true));
  const auto levels = platform::LogLevelFile::read(levelFile).value();
  EXPECT_EQ(levels.size(), LogManager::subsystemsToCollect().size());
  // Loads the written file into this process's log system, so the next check covers the file's
  // content as a reader understands it.
  platform::LogSystem::applyLevelFile(levelFile);
  EXPECT_EQ(platform::LogSystem::minimumLevel("com.velmora.zv.eventuploader"),
            platform::LogLevel::Debug);

  ASSERT_TRUE(logs.setDiagnosticLogging(false));
  // Disabling removes the entries instead of writing some default level for them.
  EXPECT_TRUE(platform::LogLevelFile::read(levelFile).value().empty());
}
