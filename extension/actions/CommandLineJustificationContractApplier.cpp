/*
 * Builds the stored event that carries a justification question back with the evaluation result.
 * The event starts from the process's own facts, then takes its policy id, prompt and operation
 * from CommandLinePrompt, and is moved into the result last. The response to the kernel is not set
 * here; the event only records that it depends on the message.
 */
#include "extension/actions/CommandLineJustificationContractApplier.h"

#include "enforcement/execution/ActionUtilities.h"
#include "enforcement/policy/actions/CommandLineJustificationContract.h"
#include "enforcement/policy/config/QELCurrentConfig.h"
#include "enforcement/policy/evaluation/QELPolicyEvaluationResult.h"
#include "enforcement/policy/log/LogMessage.h"
#include "enforcement/policy/records/QELProcInfo.h"
#include "extension/actions/CommandLinePrompt.h"

namespace qel {

void CommandLineJustificationContractApplier::applyActionToProcess(
    const XmlBasedContract& contract, const ApplicationControlPolicyContract& policy,
    QELProcInfo& process, QELPolicyEvaluationResult& result) const {
  // The reference cast throws std::bad_cast on another contract type, so register this applier for
  // this contract only.
  const auto& action = dynamic_cast<const CommandLineJustificationContract&>(contract);
  auto event = ActionUtilities::storedEventWithProcInfo(process);
  event.showMessage = true;
  event.policyId =
      CommandLinePrompt::policyIdOf(policy, "Policy ID is not set for CLI justification message.");
  event.kernelResponseDependsOnMessage = true;
  event.agentId = QELCurrentConfig::sharedConfig().snapshot()->values.machineId;
  event.justificationRequired = true;
  event.message = CommandLinePrompt::promptText(action.question, process);
  CommandLinePrompt::setOperation(
      event, "CLI Justification Message action invoked outside of sudo plugin context");
  // Logged before the move below, after which the event's fields can't be relied on.
  logMessage(kLogDebug, stdout, "Applying CLI Justification for process {} (pid {}); prompt: {}",
             event.filePath.value_or(""), process.pid, event.message.value_or(""));
  result.storedEvent = std::move(event);
}

}  // namespace qel
