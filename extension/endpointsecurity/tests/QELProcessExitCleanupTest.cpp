#include <gtest/gtest.h>

#include <climits>

#include "base/config/names/Constants.h"
#include "enforcement/execution/QELAuthorizationDBManager.h"
#include "enforcement/execution/QELExecutionController.h"
#include "enforcement/execution/QELSystemSettingsTracker.h"
#include "enforcement/execution/jit/QELJITManager.h"
#include "enforcement/policy/config/QELCurrentConfig.h"
#include "enforcement/policy/records/QELProcInfo.h"
#include "enforcement/policy/services/ServiceContainer.h"
#include "extension/endpointsecurity/QELProcessExitCleanup.h"
#include "platform/authorization/linux/PlistAuthorizationDatabase.h"
#include "platform/directory/AdministratorsGroup.h"
#include "platform/directory/RecordingDirectory.h"
#include "testing/support/TempDir.h"
#include "testing/support/TestRoot.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using Definition = QELAuthorizationDBManager::Definition;

// Pids beyond the kernel's largest, so that no real process is looked up under them.
constexpr std::int32_t kFirstPid = 4194400;
const std::string kUser = "zz-ada";

// The per-process stores a process exit clears, each real and registered as the service
// registers it: the execution controller's managed rights over the rights manager and a rights
// database file in a temporary root, the just-in-time manager over a recording directory, the
// controller's System Settings tracker (the one launches feed) and the process-record cache.
class ProcessExitCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(
        root / std::string(zv::Constants::Directory::defaultAgentDirectoryPath));
    directory->addUser(kUser, 4242, 4242);
    directory->addGroup(adminGroup, 27);
    QELJITManager::Dependencies dependencies;
    dependencies.directory = directory;
    dependencies.processRunning = [](std::int32_t) { return true; };
    jit = QELJITManager::create(dependencies);
    registerServices(true);
    cleanup.setInstallerExitHandler([this](std::int32_t pid) { installerExits.push_back(pid); });
  }
  void TearDown() override { registerServices(false); }

  void registerServices(bool registered) {
    ServiceContainer::registerService<QELExecutionController>(registered ? controller : nullptr);
    ServiceContainer::registerService<QELAuthorizationDBManager>(registered ? manager : nullptr);
    ServiceContainer::registerService<QELJITManager>(registered ? jit : nullptr);
  }

  // Gives the pid a state in every store.
  void enter(std::int32_t pid, const std::string& right) {
    ASSERT_TRUE(jit->manageUser(kUser, pid, adminGroup, 8, 3600));
    controller->addRight(right, pid);
    manager->processRight(right, true);
    controller->systemSettingsTracker().collectSystemSettingsLaunchInfo(
        std::string(QELSystemSettingsTracker::kSystemSettingsBundleIdentifier), pid,
        "/System/Applications/System Settings.app/Contents/MacOS/System Settings");
    auto record = QELProcInfo::initWithProcessId(pid, 1, std::string("/bin/true"));
    ASSERT_NE(record, nullptr);
    QELProcInfo::setKnownProcessInfoForPid(pid, record);
  }
  bool managed(const std::string& right) const {
    const auto definition = database->rightGet(right);
    return definition &&
           *definition == QELAuthorizationDBManager::managedRightDefinition(right, false);
  }
  bool inAdminGroup() const {
    const auto members = directory->members(adminGroup);
    return std::ranges::find(members, kUser) != members.end();
  }

  testing_support::TestRoot root;
  testing_support::LogCapture log;
  QELCurrentConfig current{{200ms, 2s}};
  std::string adminGroup = platform::AdministratorsGroup::localName();
  std::shared_ptr<platform::PlistAuthorizationDatabase> database =
      std::make_shared<platform::PlistAuthorizationDatabase>();
  std::shared_ptr<QELAuthorizationDBManager> manager =
      std::make_shared<QELAuthorizationDBManager>(database);
  std::shared_ptr<QELExecutionController> controller = std::make_shared<QELExecutionController>(
      nullptr, QELExecutionController::Options{.config = &current});
  std::shared_ptr<platform::RecordingDirectory> directory =
      std::make_shared<platform::RecordingDirectory>();
  std::shared_ptr<QELJITManager> jit;
  QELProcessExitCleanup cleanup;
  std::vector<std::int32_t> installerExits;
};

// Every exit reaches the managed rights, the System Settings information and the process-record
// cache; an installer's exit reaches the install flows' clean-up instead of the just-in-time
// manager, whose memberships for an installer end only by time.
TEST_F(ProcessExitCleanupTest, EveryExitClearsEachStoreAndOnlyOthersReachTheJustInTimeManager) {
  const struct {
    const char* executable;
    bool installer;
  } cases[] = {
      {"/usr/bin/make", false},
      {"/usr/sbin/installer", true},
      {"/System/Library/CoreServices/Installer.app/Contents/MacOS/Installer", true},
      {"/usr/sbin/installer.sh", false},
      {"", false},
  };
  std::int32_t pid = kFirstPid;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable);
    const auto right = "com.example.exit" + std::to_string(pid);
    database->rightSet(right, {{"class", "rule"}, {"rule", "authenticate-admin"}});
    enter(pid, right);
    ASSERT_TRUE(managed(right));
    installerExits.clear();

    cleanup.processExit(pid, c.executable);
    EXPECT_EQ(installerExits, c.installer ? std::vector{pid} : std::vector<std::int32_t>{});
    EXPECT_EQ(inAdminGroup(), c.installer);
    EXPECT_FALSE(controller->evaluateRight(right, pid));
    EXPECT_FALSE(managed(right));
    EXPECT_FALSE(controller->systemSettingsTracker().systemSettingsExecutionMap().contains(pid));
    EXPECT_EQ(QELProcInfo::getKnownProcessInfoForPid(pid), nullptr);
    jit->cleanup(true);
    ++pid;
  }

  // Without an installer handler an installer's exit clears the rest all the same.
  QELProcessExitCleanup bare;
  enter(pid, "com.example.bare");
  bare.processExit(pid, "/usr/sbin/installer");
  EXPECT_FALSE(controller->evaluateRight("com.example.bare", pid));
  EXPECT_TRUE(inAdminGroup());
  jit->cleanup(true);
}

// A right that two processes hold stays managed when the first exits and is switched back to
// its prior definition, its backup gone, when the second does.
TEST_F(ProcessExitCleanupTest, ARightIsSwitchedBackOnlyWhenTheLastProcessHoldingItExits) {
  const std::string right = "com.example.shared";
  const Definition original{{"class", "rule"}, {"rule", "authenticate-admin"}};
  database->rightSet(right, original);
  const auto backup = root / (std::string(zv::Constants::Directory::defaultAgentDirectoryPath) +
                              "/" + right + ".backup");
  for (const auto pid : {kFirstPid, kFirstPid + 1}) {
    controller->addRight(right, pid);
    manager->processRight(right, true);
  }

  cleanup.processExit(kFirstPid, "/usr/bin/tool");
  EXPECT_TRUE(managed(right));
  EXPECT_TRUE(std::filesystem::exists(backup));
  EXPECT_FALSE(controller->evaluateRight(right, kFirstPid));
  EXPECT_TRUE(controller->evaluateRight(right, kFirstPid + 1));

  cleanup.processExit(kFirstPid + 1, "/usr/bin/tool");
  EXPECT_EQ(database->rightGet(right).value(), original);
  EXPECT_FALSE(std::filesystem::exists(backup));
  EXPECT_FALSE(controller->evaluateRight(right, kFirstPid + 1));
}

// Without the execution controller an exit clears nothing at all.
TEST_F(ProcessExitCleanupTest, WithoutTheExecutionControllerNothingIsCleared) {
  enter(kFirstPid, "com.example.kept");
  ServiceContainer::registerService<QELExecutionController>(nullptr);
  cleanup.processExit(kFirstPid, "/usr/bin/make");
  EXPECT_TRUE(log->contains("Execution controller is nil."));
  EXPECT_TRUE(inAdminGroup());
  EXPECT_TRUE(controller->evaluateRight("com.example.kept", kFirstPid));
  EXPECT_TRUE(managed("com.example.kept"));
  EXPECT_TRUE(controller->systemSettingsTracker().systemSettingsExecutionMap().contains(kFirstPid));
  EXPECT_NE(QELProcInfo::getKnownProcessInfoForPid(kFirstPid), nullptr);
  QELProcInfo::processDidExitWithId(kFirstPid);
  jit->cleanup(true);
}

}  // namespace
}  // namespace qel
