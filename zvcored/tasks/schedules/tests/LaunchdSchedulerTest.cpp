// Job files as the scheduler writes them into a temporary root, read back with plistutil.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/launchd/NoServiceManagerLaunchctl.h"
#include "platform/launchd/RecordingLaunchctl.h"
#include "platform/process/CommandRunner.h"
#include "platform/root/SystemRoot.h"
#include "testing/support/TestRoot.h"
#include "zvcored/tasks/schedules/LaunchdScheduler.h"

using namespace zv;
using namespace zv::tasks;
using platform::PlistValue;
namespace fs = std::filesystem;

namespace {

// The item id that goes into each job's label, file name and arguments.
const std::string kItem = "0E0A0021-7C1D-4E2B-9A55-000000000021";

// A service manager that loads everything and lets nothing go.
class StickyLaunchctl final : public platform::Launchctl {
 public:
  platform::LaunchctlAnswer bootstrap(const fs::path&) override {
    return platform::LaunchctlAnswer::done();
  }
  platform::LaunchctlAnswer bootout(const fs::path&) override {
    return platform::LaunchctlAnswer::failed("Boot-out refused");
  }
  platform::LaunchctlAnswer enableAndStart(const std::string&) override {
    return platform::LaunchctlAnswer::done();
  }
  platform::LaunchctlAnswer stopAndDisable(const std::string&) override {
    return platform::LaunchctlAnswer::failed("Stop refused");
  }
  platform::LaunchctlAnswer controlDaemon(DaemonControl, const std::string&) override {
    return platform::LaunchctlAnswer::done();
  }
};

class LaunchdSchedulerTest : public ::testing::Test {
 protected:
  // Builds the expected path by hand instead of asking the scheduler, so a change in its file
  // naming makes the tests fail.
  fs::path jobFile(std::string_view folder, std::string_view identifier) const {
    return root / folder /
           ("com.velmora.agent." + kItem + ".trigger." + std::string(identifier) + ".plist");
  }

  // The file as plistutil reads it, turned into its binary form and parsed back.
  PlistValue::Dictionary readBack(const fs::path& file) const {
    const auto binary = root / "/job.bin";
    const auto converted = platform::runCommand(
        {"plistutil", "-i", file.string(), "-o", binary.string(), "-f", "bin"});
    // EXPECT is used because the ASSERT macros need a function that returns void. After a failure
    // the dictionary comes back empty.
    EXPECT_TRUE(converted && converted->exitedWith(0)) << file;
    const auto list = platform::parsePropertyList(testing_support::readFile(binary));
    EXPECT_TRUE(list);
    const auto* dictionary = list ? list->as<PlistValue::Dictionary>() : nullptr;
    return dictionary ? *dictionary : PlistValue::Dictionary{};
  }

  testing_support::TestRoot root;
  testing_support::LogCapture log;
  std::shared_ptr<platform::RecordingLaunchctl> recording =
      std::make_shared<platform::RecordingLaunchctl>(std::chrono::seconds(30));
};

const PlistValue::Array kArguments{"zvagentctl", "runschedule", kItem, "-r"};

}  // namespace

// Logon jobs belong in the agents folder and boot jobs in the daemons folder. The whole dictionary
// is compared, so an extra key in a new job file fails the test as well.
TEST_F(LaunchdSchedulerTest, EachTriggerKindGetsItsJobFileInItsFolderLoaded) {
  LaunchdScheduler scheduler(recording);
  ASSERT_TRUE(scheduler.scheduleLaunchdTrigger(kItem, LogonTrigger(), "logon"));
  ASSERT_TRUE(scheduler.scheduleLaunchdTrigger(kItem, BootTrigger(), "boot"));
  const auto logon = jobFile(platform::SystemRoot::kLaunchAgentsFolder, "logon");
  const auto boot = jobFile(platform::SystemRoot::kLaunchDaemonsFolder, "boot");
  for (const auto& [file, identifier] : {std::pair{logon, "logon"}, std::pair{boot, "boot"}}) {
    EXPECT_EQ(
        readBack(file),
        (PlistValue::Dictionary{{"Label", "com.velmora.agent." + kItem + ".trigger." + identifier},
                                {"WorkingDirectory", "/usr/local/bin"},
                                {"ProgramArguments", kArguments}}));
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask 07777 takes in the set-id and sticky bits, so the mode must be exactly 0644 with
    // none of them set.
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(info.st_uid, ::geteuid());
  }
  // Both jobs have to be loaded as well as written.
  EXPECT_EQ(recording->loadedJobs().size(), 2u);
  EXPECT_TRUE(log->contains("Configuring " + logon.string() + " for launchd."));
  EXPECT_TRUE(log->contains("Saving " + boot.string() + "..."));
}

// Covers the two cases of an existing job file: a readable list is merged into, and anything else
// makes the call fail before it writes.
TEST_F(LaunchdSchedulerTest, ARewriteKeepsForeignKeysAndAFileThatIsNoListIsLeftAlone) {
  LaunchdScheduler scheduler(recording);
  const auto boot = jobFile(platform::SystemRoot::kLaunchDaemonsFolder, "boot");
  // The old file has one key the scheduler does not set, RunAtLoad, and one it does,
  // ProgramArguments. After the rewrite the first must still be there and the second must be
  // replaced. Writing it in binary form shows that the old file need not be XML.
  testing_support::writeFile(
      boot, platform::serializePropertyList(
                PlistValue(PlistValue::Dictionary{{"RunAtLoad", true},
                                                  {"ProgramArguments", PlistValue::Array{"old"}}}),
                platform::PlistFormat::Binary));
  ASSERT_TRUE(scheduler.scheduleLaunchdTrigger(kItem, BootTrigger(), "boot"));
  const auto rewritten = readBack(boot);
  EXPECT_EQ(rewritten.at("RunAtLoad"), PlistValue(true));
  EXPECT_EQ(rewritten.at("ProgramArguments"), PlistValue(kArguments));
  // Loaded already: the service manager's 36 counts as done.
  ASSERT_TRUE(scheduler.scheduleLaunchdTrigger(kItem, BootTrigger(), "boot"));

  testing_support::writeFile(boot, "not a property list");
  const auto refused = scheduler.scheduleLaunchdTrigger(kItem, BootTrigger(), "boot");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("is not a property list"), std::string::npos);
  // The content has to be unchanged, since overwriting would destroy a file the scheduler could
  // not understand.
  EXPECT_EQ(testing_support::readFile(boot), "not a property list");
}

// Writing comes before loading, so a failed load returns the service manager's message while the
// job file stays on disk.
TEST_F(LaunchdSchedulerTest, AFailedLoadLeavesTheWrittenFileAndIsReported) {
  LaunchdScheduler scheduler(std::make_shared<platform::NoServiceManagerLaunchctl>());
  const auto loaded = scheduler.scheduleLaunchdTrigger(kItem, BootTrigger(), "boot");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(),
            "Bootstrap failed: 5: No service manager runs on this machine; the job "
            "com.velmora.agent." +
                kItem + ".trigger.boot.plist was written, not loaded.");
  EXPECT_TRUE(fs::exists(jobFile(platform::SystemRoot::kLaunchDaemonsFolder, "boot")));
}

// A job file whose job is not loaded would load at a later start: it goes as well. Only a
// boot-out that fails otherwise keeps the file.
TEST_F(LaunchdSchedulerTest, ClearingBootsOutAndDeletesWhatIsThere) {
  const auto boot = jobFile(platform::SystemRoot::kLaunchDaemonsFolder, "boot");
  LaunchdScheduler scheduler(recording);
  ASSERT_TRUE(scheduler.scheduleLaunchdTrigger(kItem, BootTrigger(), "boot"));
  // Drops the lines from scheduling, so the next check sees only what clearing logs.
  log->clear();
  // Only the boot job exists here, so clearing the logon identifier must find nothing and leave
  // the boot file alone.
  scheduler.clearLaunchdSchedules(kItem, "logon");
  EXPECT_TRUE(log->lines().empty()) << "nothing to clear, nothing said";
  scheduler.clearLaunchdSchedules(kItem, "boot");
  EXPECT_FALSE(fs::exists(boot));
  EXPECT_TRUE(recording->loadedJobs().empty());
  EXPECT_TRUE(log->contains("Found launchd file " + boot.string() + " to be removed."));
  EXPECT_TRUE(log->contains("Removing boot for task " + kItem + "."));
  EXPECT_TRUE(log->contains("Deleted file " + boot.string() + "."));

  // Written, never loaded: gone all the same.
  LaunchdScheduler unloaded(std::make_shared<platform::NoServiceManagerLaunchctl>());
  // The load has to fail here: it sets up a file on disk whose job the service manager does not
  // know.
  ASSERT_FALSE(unloaded.scheduleLaunchdTrigger(kItem, BootTrigger(), "boot"));
  unloaded.clearLaunchdSchedules(kItem, "boot");
  EXPECT_FALSE(fs::exists(boot));

  // This launchctl loads the job but refuses the boot-out. The file must then stay, because
  // deleting it would leave a job loaded with no file to boot it out by later.
  LaunchdScheduler sticky(std::make_shared<StickyLaunchctl>());
  ASSERT_TRUE(sticky.scheduleLaunchdTrigger(kItem, BootTrigger(), "boot"));
  sticky.clearLaunchdSchedules(kItem, "boot");
  EXPECT_TRUE(fs::exists(boot));
  EXPECT_TRUE(log->contains("Failed to remove boot for task " + kItem +
                            ": Boot-out failed: 5: Boot-out refused"));
}
