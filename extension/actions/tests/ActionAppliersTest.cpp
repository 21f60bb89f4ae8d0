/*
 * Checks the applier that the service container holds for the deny action. It finds the applier by
 * the action's C++ type and applies it to fresh results that already carry one of three earlier
 * answers. Each time it expects the same outcome: a deny that can be sent at once, with a stored
 * event describing the launched file.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "enforcement/policy/actions/DenyExecuteContract.h"
#include "enforcement/policy/evaluation/QELPolicyEvaluationResult.h"
#include "enforcement/policy/records/QELProcInfo.h"
#include "enforcement/policy/records/SyntheticProcessIds.h"
#include "enforcement/policy/services/EvaluationServices.h"
#include "enforcement/policy/services/ServiceContainer.h"
#include "extension/actions/QELActionAppliers.h"
#include "testing/support/TempDir.h"
#include "testing/support/TestRoot.h"

namespace qel {
namespace {

TEST(ActionAppliersTest, ADenyActionDeniesWhateverCameBefore) {
  // The lookup below is keyed by the action's type, so the appliers have to be registered before
  // it.
  QELActionAppliers::registerAll();
  const auto applier = ServiceContainer::getServiceTypeWithKey<IActionApplier>(
      IActionApplier::kServiceTypeKey, typeid(DenyExecuteContract));
  ASSERT_NE(applier, nullptr);
  EXPECT_TRUE(applier->canApply());
  EXPECT_FALSE(applier->hasAfterApproval());

  testing_support::TempDir folder;
  testing_support::LogCapture log;
  const auto tool = folder.path() / "tool";
  testing_support::writeFile(tool, "#!/bin/sh\n");
  auto process = QELProcInfo::initWithProcessId(kSyntheticProcessId, ::getpid(), tool.string());
  ASSERT_NE(process, nullptr);
  const DenyExecuteContract action;
  const ApplicationControlPolicyContract policy;
  for (const auto before : {QELPolicyEvaluationResult::kNoPolicy, QELPolicyEvaluationResult::kAllow,
                            QELPolicyEvaluationResult::kDeny}) {
    SCOPED_TRACE(before);
    QELPolicyEvaluationResult result;
    result.setResponseToKernel(before);
    applier->applyActionToProcess(action, policy, *process, result);
    EXPECT_EQ(result.getKernelResponse(), QELPolicyEvaluationResult::kDeny);
    EXPECT_TRUE(result.canSendResponseToKernel);
    ASSERT_TRUE(result.storedEvent);
    EXPECT_EQ(result.storedEvent->pid, kSyntheticProcessId);
    EXPECT_EQ(result.storedEvent->filePath, process->fileInfo->path());
    // This is the digest of the ten bytes written to the tool above; a change to that script text
    // needs a new value here.
    EXPECT_EQ(result.storedEvent->fileSHA256,
              "a8076d3d28d21e02012b20eaf7dbf75409a6277134439025f282e368e3305abf");
  }
  // The capture spans the whole loop, so the three earlier answers leave three lines.
  EXPECT_EQ(log->count(fmt::format("Deny process rights for process {} ({})", kSyntheticProcessId,
                                   tool.string())),
            3u);
}

}  // namespace
}  // namespace qel
