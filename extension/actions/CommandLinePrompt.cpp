/*
 * Holds the steps shared by actions that answer a sudo request: choosing the policy id, preparing
 * the prompt and setting the operation. The functions keep no state; each works on its arguments
 * alone, and the callers supply the log lines for the fallback cases.
 */
#include "extension/actions/CommandLinePrompt.h"

#include "enforcement/execution/ActionUtilities.h"
#include "enforcement/policy/log/LogMessage.h"
#include "enforcement/policy/policies/ApplicationControlPolicyContract.h"

namespace qel {

std::string CommandLinePrompt::policyIdOf(const ApplicationControlPolicyContract& policy,
                                          std::string_view missingLine) {
  if (!policy.ItemId.empty()) return policy.ItemId;
  logMessage(kLogError, stderr, "{}", missingLine);
  return std::string(ActionUtilities::kPlaceholderId);
}

std::optional<std::string> CommandLinePrompt::promptText(const std::optional<std::string>& base64,
                                                         QELProcInfo& process) {
  if (!base64) return std::nullopt;
  // Decoding comes before token substitution, so the tokens are found in the readable text and
  // their values go in without being decoded.
  const auto text = ActionUtilities::stringByDecodingBase64(*base64);
  if (!text) return std::nullopt;
  return ActionUtilities::stringBySubstitutingTokens(*text, process);
}

void CommandLinePrompt::setOperation(QELStoredEvent& event, std::string_view warningOutsideSudo) {
  if (ActionUtilities::isFutureSudoSubprocess(event)) {
    event.operation = EventOperation::sudoPlugin;
    return;
  }
  logMessage(kLogWarning, stderr, "{}", warningOutsideSudo);
  event.operation = ActionUtilities::kNoOperation;
}

}  // namespace qel
