/*
 * Drives the registered applier for the quarantine action against real files below a test root and
 * checks where the item lands, its owner and mode, the log text and the kernel response. A test
 * makes a program and its process record with launchOf, hands the record to quarantine, then looks
 * at the destination with onlyItemNamed and statOf. The log capture lasts for a whole test, so
 * counts add up over its cases. A loaded configuration policy stays in the shared configuration,
 * which fixes the order of the cases.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "enforcement/policy/actions/QuarantineFileContract.h"
#include "enforcement/policy/config/QELCurrentConfig.h"
#include "enforcement/policy/contracts/tests/ContractFixtures.h"
#include "enforcement/policy/evaluation/QELPolicyEvaluationResult.h"
#include "enforcement/policy/log/LogMessage.h"
#include "enforcement/policy/records/QELProcInfo.h"
#include "enforcement/policy/records/SyntheticProcessIds.h"
#include "enforcement/policy/services/EvaluationServices.h"
#include "enforcement/policy/services/ServiceContainer.h"
#include "extension/actions/QELActionAppliers.h"
#include "extension/actions/QuarantineMove.h"
#include "platform/root/SystemRoot.h"
#include "testing/support/ClientItemFixtureDatabase.h"
#include "testing/support/TestRoot.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using testing_support::writeFile;

// Uses lstat, so a symbolic link is reported as itself and not as its target. A failure is
// recorded but does not stop the test; the caller then goes on with the zeroed status.
struct stat statOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

// The one item in the folder, which must be named "<seconds>.<6 digits>-<name>".
fs::path onlyItemNamed(const fs::path& folder, const std::string& name) {
  std::vector<fs::path> items;
  std::error_code error;
  // With the error code a missing folder gives an empty range instead of an exception, and the
  // size check below reports it.
  for (const auto& entry : fs::directory_iterator(folder, error)) items.push_back(entry.path());
  EXPECT_EQ(items.size(), 1u) << folder;
  if (items.size() != 1) return {};
  const auto itemName = items.front().filename().string();
  // The name goes into the pattern unescaped, so callers must escape regex characters themselves,
  // as in "Tool\\.app". The whole file name has to match: "1700000000.123456-tool" passes for
  // "tool", while five digits after the dot would fail.
  EXPECT_TRUE(std::regex_match(itemName, std::regex(R"(\d{10,}\.\d{6}-)" + name))) << itemName;
  return items.front();
}

// The quarantine action on real files in a system root of its own: the folder it chooses, the
// name and owner the item gets there, and the deny whatever happens to the move.
class QuarantineFileActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the null applier is not used; TearDown
    // still runs.
    if (::geteuid() != 0)
      GTEST_SKIP() << "Skipped: the quarantined item is made root's (root only).";
    configureLogMessageForTesting({"qeld", "--debug"});
    QELActionAppliers::registerAll();
    // The lookup is by the contract's type and finds nothing until registerAll has run. A null
    // result is fatal here, so the tests can use the applier without checking it.
    applier = ServiceContainer::getServiceTypeWithKey<IActionApplier>(
        IActionApplier::kServiceTypeKey, typeid(QuarantineFileContract));
    ASSERT_NE(applier, nullptr);
  }

  // Configures logging again without the debug flag, so that the setting made in SetUp does not
  // carry over into later tests.
  void TearDown() override { configureLogMessageForTesting({"qeld"}); }

  // A user's program at the logical path, and the record of its launch with its identity.
  std::shared_ptr<QELProcInfo> launchOf(const fs::path& logical) {
    const auto file = root / logical;
    writeFile(file, "#!/bin/sh\necho hi\n");
    fs::permissions(file, fs::perms(0755));
    // Owner 1501 and mode 0755 both differ from the 0 and 0700 expected after quarantine, so those
    // checks can't pass on an untouched file.
    EXPECT_EQ(::chown(file.c_str(), 1501, 20), 0);
    auto record = QELProcInfo::initWithProcessId(kSyntheticProcessId, ::getpid(), file.string());
    EXPECT_NE(record, nullptr) << file;
    if (record) {
      const auto status = statOf(file);
      // The identity comes from the device and inode of the file as it is now. Whatever later puts
      // another inode at this path makes the record stale, which the swapped-file case relies on.
      record->vnode_id = QuarantineMove::vnodeIdOf(status.st_dev, status.st_ino);
    }
    return record;
  }

  // Applies one action to the process and returns the result. No folder and an empty folder are
  // different inputs, hence the optional.
  QELPolicyEvaluationResult quarantine(QELProcInfo& process, std::optional<std::string> folder,
                                       bool useDefaultPath = false) {
    QuarantineFileContract action;
    // The id turns up in the applier's messages, where the tests look for "action Q1".
    action.ItemId = "Q1";
    action.FilePath = std::move(folder);
    action.UseDefaultPath = useDefaultPath;
    QELPolicyEvaluationResult result;
    // Starting from allow proves that a deny seen afterwards was set by the applier and was not
    // there from the start.
    result.setResponseToKernel(QELPolicyEvaluationResult::kAllow);
    applier->applyActionToProcess(action, ApplicationControlPolicyContract{}, process, result);
    return result;
  }

  // Loads a configuration policy with that quarantine folder into the shared configuration.
  void loadConfigurationPolicy(const std::string& quarantinePath) {
    // This is the path as the agent knows it, without the test root. The fixture file is written
    // below the root, while reload is given the path in this form.
    const std::string database = "/Library/Application Support/Velmora/Agent/ClientItems/q.db";
    fs::create_directories((root / database).parent_path());
    testing_support::ClientItemFixtureDatabase(root / database)
        .add({{"CFG", "d1ac38e2-3758-4aa0-a886-f306a8e0a993",
               std::string(QELCurrentConfig::kConfigurationPolicySubType),
               contract_tests::itemWithId("ApplicationControlConfigPolicyContract", "CFG",
                                          "<Priority>1</Priority><QuarantinePath>" +
                                              quarantinePath + "</QuarantinePath>")}});
    // The id CFG in the enabled list has to match the id of the row added above, and the database
    // path is passed both as a setting and as the second argument.
    QELCurrentConfig::sharedConfig().reload({{"clientItemsDatabasePath", database},
                                             {"enabledPolicies", nlohmann::json::array({"CFG"})}},
                                            database);
    ASSERT_TRUE(QELCurrentConfig::sharedConfig().qelConfigPolicy());
  }

  testing_support::TestRoot root;
  testing_support::LogCapture log;
  std::shared_ptr<const IActionApplier> applier;
};

// Each case launches the same program again, quarantines it and removes the moved item before the
// next one.
TEST_F(QuarantineFileActionTest, ProgramsLandUnderTheirTimeAndNameAsRootsAlone) {
  const auto defaultFolder = root / std::string(platform::SystemRoot::kQuarantineFolder);
  // The configuration policy stays once loaded: the cases without one come first.
  const struct {
    const char* label;
    std::optional<std::string> folder;
    bool useDefaultPath;
    // The real folder below the test root, whereas the folder field holds the text as an action
    // would carry it.
    fs::path landsIn;
  } cases[] = {
      {"a folder without its slash", "/srv/quarantine", false, root / "/srv/quarantine"},
      {"a folder with its slash", "/srv/kept/", false, root / "/srv/kept"},
      {"a Windows path", "C:\\x", false, defaultFolder},
      {"a Windows path without C:", "D:\\Quarantine", false, defaultFolder},
      {"no configuration policy", std::nullopt, true, defaultFolder},
      {"an empty path", "", false, defaultFolder},
      {"no path", std::nullopt, false, defaultFolder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto process = launchOf("/Users/alice/Downloads/tool");
    ASSERT_TRUE(process);
    const auto source = process->fileInfo->path();
    const auto result = quarantine(*process, c.folder, c.useDefaultPath);
    EXPECT_EQ(result.getKernelResponse(), QELPolicyEvaluationResult::kDeny);
    EXPECT_FALSE(fs::exists(source));
    const auto moved = onlyItemNamed(c.landsIn, "tool");
    const auto status = statOf(moved);
    EXPECT_EQ(status.st_uid, 0u);
    // The mask keeps the setuid, setgid and sticky bits in the comparison, so 0755 must have
    // become exactly 0700 with none of them set.
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    // Five of the seven cases land in the default folder, and onlyItemNamed accepts exactly one
    // item, so leftovers would fail the next case.
    fs::remove(moved);
  }
  // The default folder is root's alone; a configured one is an ordinary folder.
  EXPECT_EQ(statOf(defaultFolder).st_mode & 07777, 0700u);
  EXPECT_EQ(statOf(defaultFolder).st_uid, 0u);
  EXPECT_EQ(statOf(root / "/srv/quarantine").st_mode & 07777, 0755u);
  // The log is not cleared between cases, so this counts the message over all seven.
  EXPECT_EQ(log->count("Quarantine action has empty path, using /usr/local/velmora/quarantine/ "
                       "instead"),
            3u);
  EXPECT_TRUE(
      log->contains("Quarantine action has Windows path C:\\x set, using "
                    "/usr/local/velmora/quarantine/ instead"));
  EXPECT_TRUE(log->contains("No Application Control config policy found for action Q1."));
  // The message names the folder without the test root, and with a slash after it although the
  // action gave none.
  EXPECT_TRUE(log->contains("Successfully quarantined application to /srv/quarantine/"));

  loadConfigurationPolicy("/srv/configured");
  const auto process = launchOf("/Users/alice/Downloads/tool");
  ASSERT_TRUE(process);
  // With the default path asked for and a policy loaded, the policy's folder wins over the one in
  // the action, which is not even created.
  EXPECT_EQ(quarantine(*process, "/ignored", true).getKernelResponse(),
            QELPolicyEvaluationResult::kDeny);
  onlyItemNamed(root / "/srv/configured", "tool");
  EXPECT_FALSE(fs::exists(root / "/ignored"));
}

// The record points at the program deep in the bundle, yet the whole Tool.app folder has to leave
// its place and arrive as one item.
TEST_F(QuarantineFileActionTest, AProgramInsideABundleTakesTheBundleAlong) {
  const auto process = launchOf("/Applications/Tool.app/Contents/MacOS/Tool");
  ASSERT_TRUE(process);
  writeFile(root / "/Applications/Tool.app/Contents/Info.plist",
            R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
            R"(<key>CFBundleIdentifier</key><string>com.example.tool</string></dict></plist>)");
  const auto result = quarantine(*process, "/srv/quarantine");
  EXPECT_EQ(result.getKernelResponse(), QELPolicyEvaluationResult::kDeny);
  EXPECT_FALSE(fs::exists(root / "/Applications/Tool.app"));
  // The dot is escaped because this text becomes part of a regular expression.
  const auto moved = onlyItemNamed(root / "/srv/quarantine", "Tool\\.app");
  EXPECT_TRUE(fs::is_regular_file(moved / "Contents/MacOS/Tool"));
  EXPECT_EQ(statOf(moved).st_uid, 0u);
  EXPECT_EQ(statOf(moved).st_mode & 07777, 0700u);
  // Unlike the success message, this one holds the real path with the test root in front. The
  // double space belongs to the text being matched.
  EXPECT_TRUE(
      log->contains("App has not been translocated or path is invalid, will  use original "
                    "path " +
                    (root / "/Applications/Tool.app").string()));
}

// Three ways for the move to fail, each starting from an allow and ending in a deny.
TEST_F(QuarantineFileActionTest, ALaunchIsDeniedEvenWhenNothingCanBeMoved) {
  // The program went away before the action ran.
  auto gone = launchOf("/Users/alice/Downloads/gone");
  ASSERT_TRUE(gone);
  fs::remove(gone->fileInfo->path());
  EXPECT_EQ(quarantine(*gone, "/srv/quarantine").getKernelResponse(),
            QELPolicyEvaluationResult::kDeny);
  EXPECT_TRUE(log->contains(
      fmt::format("Failed to move files for quarantine action for process {} with error:",
                  kSyntheticProcessId)));

  // A file that is no longer the one evaluated stays where it is.
  auto swapped = launchOf("/Users/alice/Downloads/swapped");
  ASSERT_TRUE(swapped);
  const auto path = swapped->fileInfo->path();
  writeFile(path + ".new", "another file\n");
  // The rename puts a different inode at the path. Writing into the old file would have kept its
  // inode, and the recorded identity would still match. Both files exist until the rename, so the
  // new one can't have reused the old number.
  fs::rename(path + ".new", path);
  EXPECT_EQ(quarantine(*swapped, "/srv/quarantine").getKernelResponse(),
            QELPolicyEvaluationResult::kDeny);
  EXPECT_TRUE(fs::exists(path));

  // A record without its file.
  swapped->fileInfo.reset();
  EXPECT_EQ(quarantine(*swapped, "/srv/quarantine").getKernelResponse(),
            QELPolicyEvaluationResult::kDeny);
  EXPECT_TRUE(log->contains(fmt::format(
      "Unable to determine file path info for process {} and action Q1.", kSyntheticProcessId)));

  // This throws if the folder does not exist, so it also shows that the folder was made even
  // though nothing was moved into it.
  EXPECT_TRUE(fs::is_empty(root / "/srv/quarantine"));
}

}  // namespace
}  // namespace qel
