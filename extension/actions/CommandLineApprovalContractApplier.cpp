/*
 * Builds a fresh event from the process record, marks it as waiting for a justified approval,
 * fills in the ids and the prompt, and hands it over through the evaluation result. The result's
 * kernel answer is held back meanwhile, so the flag on the result and the one on the event have to
 * be set together.
 */
#include "extension/actions/CommandLineApprovalContractApplier.h"

#include "enforcement/execution/ActionUtilities.h"
#include "enforcement/policy/actions/CommandLineApprovalContract.h"
#include "enforcement/policy/config/QELCurrentConfig.h"
#include "enforcement/policy/evaluation/QELPolicyEvaluationResult.h"
#include "enforcement/policy/log/LogMessage.h"
#include "enforcement/policy/records/QELProcInfo.h"
#include "extension/actions/CommandLinePrompt.h"

namespace qel {

void CommandLineApprovalContractApplier::applyActionToProcess(
    const XmlBasedContract& contract, const ApplicationControlPolicyContract& policy,
    QELProcInfo& process, QELPolicyEvaluationResult& result) const {
  const auto& action = dynamic_cast<const CommandLineApprovalContract&>(contract);
  auto event = ActionUtilities::storedEventWithProcInfo(process);
  event.showMessage = true;
  event.policyId =
      CommandLinePrompt::policyIdOf(policy, "Policy ID is not set for CLI approval message.");
  // The command waits for the user's approval.
  result.canSendResponseToKernel = false;
  event.kernelResponseDependsOnMessage = true;
  event.agentId = QELCurrentConfig::sharedConfig().snapshot()->values.machineId;
  event.justificationRequired = true;
  // An empty id is treated like a missing one: the error is logged and the placeholder takes its
  // place, so the event still carries an approval type and the request goes on.
  if (action.approvalTypeId && !action.approvalTypeId->empty()) {
    event.approvalTypeId = *action.approvalTypeId;
  } else {
    logMessage(kLogError, stderr, "Approval type ID is not set for CLI approval message.");
    event.approvalTypeId = std::string(ActionUtilities::kPlaceholderId);
  }
  event.message = CommandLinePrompt::promptText(action.message, process);
  CommandLinePrompt::setOperation(
      event, fmt::format("CLI Approval Message action invoked outside of sudo plugin context "
                         "(pname = {}, pid = {})",
                         process.parentName(), process.pid));
  // Logged before the event is moved into the result, since its fields cannot be relied on
  // afterwards.
  logMessage(kLogDebug, stdout, "Applying CLI Approval for process {} (pid {}); prompt: {}",
             event.filePath.value_or(""), process.pid, event.message.value_or(""));
  // This replaces any event stored in the result before.
  result.storedEvent = std::move(event);
}

}  // namespace qel
