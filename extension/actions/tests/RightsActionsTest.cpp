/*
 * Applies the rights and copy actions to one process record and checks what its pid is granted. A
 * grant shows in two places: the controller answers evaluateRight for the pid, and the rights
 * database holds the managed definition, until removeRightForPid takes both away. The appliers
 * find the controller and the manager through the shared service container, so a test registers
 * them before applying an action. Leaving one out is how the last test reaches the failure paths.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "enforcement/execution/QELAuthorizationDBManager.h"
#include "enforcement/execution/QELExecutionController.h"
#include "enforcement/policy/actions/AllowCopyContract.h"
#include "enforcement/policy/actions/AuthorizationDBRightContract.h"
#include "enforcement/policy/config/QELCurrentConfig.h"
#include "enforcement/policy/evaluation/QELPolicyEvaluationResult.h"
#include "enforcement/policy/records/QELProcInfo.h"
#include "enforcement/policy/records/SyntheticProcessIds.h"
#include "enforcement/policy/services/ServiceContainer.h"
#include "extension/actions/QELActionAppliers.h"
#include "platform/authorization/ScriptedAuthorizationDatabase.h"
#include "testing/support/TempDir.h"
#include "testing/support/TestRoot.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

// The copy and rights actions against a controller and a rights manager registered as the
// service registers them, over a rights database in memory.
class RightsActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QELActionAppliers::registerAll();
    std::filesystem::create_directories(root / "/Library/Application Support/Velmora/Agent");
    testing_support::writeFile(root / "/opt/tool", "#!/bin/sh\n");
    process = QELProcInfo::initWithProcessId(kSyntheticProcessId, ::getpid(),
                                             (root / "/opt/tool").string());
    ASSERT_NE(process, nullptr);
  }
  // The container outlives the fixture. A controller left there would keep its pointer to the
  // fixture's configuration after that is destroyed, and the last test counts on finding no
  // service at its start.
  void TearDown() override { registerServices(false); }

  // Registering null takes a service out again, so one method serves both setup and cleanup.
  void registerServices(bool registered) {
    ServiceContainer::registerService<QELExecutionController>(registered ? controller : nullptr);
    ServiceContainer::registerService<QELAuthorizationDBManager>(registered ? manager : nullptr);
  }
  // Looks up the applier by the action's own type and runs it on a fresh result. The response must
  // still be kNoPolicy afterwards: these actions grant rights but do not decide the launch.
  template <typename Action>
  void apply(const Action& action) {
    const auto applier = ServiceContainer::getServiceTypeWithKey<IActionApplier>(
        IActionApplier::kServiceTypeKey, typeid(Action));
    ASSERT_NE(applier, nullptr);
    ASSERT_TRUE(applier->canApply());
    QELPolicyEvaluationResult result;
    applier->applyActionToProcess(action, ApplicationControlPolicyContract(), *process, result);
    EXPECT_EQ(result.getKernelResponse(), QELPolicyEvaluationResult::kNoPolicy);
  }
  // True only when the right exists and its definition equals the managed one exactly; a right
  // that is missing or defined otherwise counts as not managed.
  bool managed(const std::string& right) {
    const auto definition = database->rightGet(right);
    return definition &&
           *definition == QELAuthorizationDBManager::managedRightDefinition(right, false);
  }

  testing_support::TestRoot root;
  testing_support::LogCapture log;
  // The controller gets a pointer to this, so it must be declared before the controller, which is
  // then destroyed first.
  QELCurrentConfig current{{200ms, 2s}};
  // Shared with the manager, so the tests can read back what the manager wrote.
  std::shared_ptr<platform::ScriptedAuthorizationDatabase> database =
      std::make_shared<platform::ScriptedAuthorizationDatabase>();
  std::shared_ptr<QELAuthorizationDBManager> manager =
      std::make_shared<QELAuthorizationDBManager>(database);
  std::shared_ptr<QELExecutionController> controller = std::make_shared<QELExecutionController>(
      nullptr, QELExecutionController::Options{.config = &current});
  std::shared_ptr<QELProcInfo> process;
};

TEST_F(RightsActionsTest, TheRightsActionGrantsItsListedRightsOrElseItsSingleRight) {
  registerServices(true);
  // The first case drops the blank entry and grants a and b, leaving the single right out because
  // the list still has entries. In the second the list holds nothing but a blank, so the single
  // right is used. An empty or absent single right with no list grants nothing.
  const struct {
    std::vector<std::string> rights;
    std::optional<std::string> right;
    std::vector<std::string> granted;
  } cases[] = {
      {{"", "com.example.a", "com.example.b"},
       "com.example.single",
       {"com.example.a", "com.example.b"}},
      {{""}, "com.example.single", {"com.example.single"}},
      {{}, "", {}},
      {{}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    AuthorizationDBRightContract action;
    action.Name = "rights";
    action.rights = c.rights;
    action.right = c.right;
    // The message about having no rights is checked for each case, so text from an earlier case
    // must not remain.
    log->clear();
    apply(action);
    for (const auto& right : c.granted) {
      EXPECT_TRUE(controller->evaluateRight(right, process->pid)) << right;
      EXPECT_TRUE(managed(right)) << right;
    }
    // Two granted rights occur only in the first case, where the single right must have been
    // passed over in favour of the list.
    EXPECT_FALSE(controller->evaluateRight("com.example.single", process->pid) &&
                 c.granted.size() == 2);
    EXPECT_EQ(log->contains("'rights' has no rights to apply."), c.granted.empty());
    // Removing the pid's rights must also take the managed definitions out of the database, and it
    // gives the next case a clean start.
    controller->removeRightForPid(process->pid);
    for (const auto& right : c.granted) EXPECT_FALSE(managed(right)) << right;
  }
}

TEST_F(RightsActionsTest, TheCopyActionGrantsTheInstallRight) {
  registerServices(true);
  AllowCopyContract action;
  action.Name = "copy";
  apply(action);
  EXPECT_TRUE(controller->evaluateRight("system.install.software", process->pid));
  EXPECT_TRUE(managed("system.install.software"));

  const auto applier = ServiceContainer::getServiceTypeWithKey<IActionApplier>(
      IActionApplier::kServiceTypeKey, typeid(AllowCopyContract));
  ASSERT_TRUE(applier->hasAfterApproval());

  // A denied install-helper operation grants nothing.
  controller->removeRightForPid(process->pid);
  QELPolicyEvaluationResult denied;
  denied.setResponseToKernel(QELPolicyEvaluationResult::kDeny);
  // The refusal depends on the stored event as well as on the deny, so the event is created here
  // with the install-helper operation.
  denied.storedEvent.emplace().operation = EventOperation::installHelper;
  // Called directly because the apply helper makes its own result and expects no response in it.
  applier->applyActionToProcess(action, ApplicationControlPolicyContract(), *process, denied);
  EXPECT_FALSE(controller->evaluateRight("system.install.software", process->pid));
  EXPECT_TRUE(log->contains("because the installer helper operation is denied."));

  QELPolicyEvaluationResult result;
  // The step after approval gets no process, and what is checked here is its message.
  applier->afterApproval(action, ApplicationControlPolicyContract(), result);
  EXPECT_TRUE(log->contains("Allow copy action to /Applications is no longer supported."));
}

TEST_F(RightsActionsTest, NothingIsGrantedWithoutBothServices) {
  AllowCopyContract copy;
  apply(copy);
  EXPECT_TRUE(log->contains("QELExecutionController service not found in container."));
  // With the controller present the next action gets one step further and stops at the missing
  // manager.
  ServiceContainer::registerService<QELExecutionController>(controller);
  AuthorizationDBRightContract rights;
  rights.right = "com.example.a";
  apply(rights);
  EXPECT_TRUE(log->contains("QELAuthorizationDBManager service not found in container."));
  EXPECT_FALSE(controller->evaluateRight("com.example.a", process->pid));
  EXPECT_FALSE(controller->evaluateRight("system.install.software", process->pid));
  // The single change is the manager's own, written although this test does not register it;
  // neither action has added another.
  EXPECT_EQ(database->changes(), std::vector<std::string>{"set com.velmora.preferences.qelagent"});
}

}  // namespace
}  // namespace qel
