/*
 * Prepares the stored event that carries a run-as decision to the sudo plug-in. The event starts
 * from the process record, gains the plug-in's values and a prompt operation, and is then moved
 * into the result. The kernel response is not set here; the event is only marked as depending on
 * the message.
 */
#include "extension/actions/RunAsUserContractApplier.h"

#include "enforcement/execution/ActionUtilities.h"
#include "enforcement/policy/actions/RunAsUserContract.h"
#include "enforcement/policy/evaluation/QELPolicyEvaluationResult.h"
#include "enforcement/policy/log/LogMessage.h"
#include "enforcement/policy/records/QELProcInfo.h"
#include "extension/actions/CommandLinePrompt.h"

namespace qel {

void RunAsUserContractApplier::applyActionToProcess(const XmlBasedContract& contract,
                                                    const ApplicationControlPolicyContract&,
                                                    QELProcInfo& process,
                                                    QELPolicyEvaluationResult& result) const {
  // Throws std::bad_cast if the contract is of another type.
  const auto& action = dynamic_cast<const RunAsUserContract&>(contract);
  auto event = ActionUtilities::storedEventWithProcInfo(process);
  event.kernelResponseDependsOnMessage = true;
  // An action without a user name still sends every key: the plug-in finds no such user.
  event.sudoPluginInfo = std::map<std::string, QELStoredEvent::SudoPluginValue>{
      {"runAsUsername", action.username.value_or("")},
      {"authenticatePassword", action.authenticatePassword},
      {"promptDelay", action.promptDelay},
      {"actionItemId", action.ItemId},
  };
  CommandLinePrompt::setOperation(event,
                                  "Run As User action invoked outside of sudo plugin context");
  // Logged before the event is moved into the result, because its file path cannot be relied on
  // afterwards.
  logMessage(kLogDebug, stdout,
             "Applying Run As User action for process {} (pid {}); username = {}",
             event.filePath.value_or(""), process.pid, action.username.value_or(""));
  result.storedEvent = std::move(event);
}

}  // namespace qel
