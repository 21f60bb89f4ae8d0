#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "enforcement/policy/records/QELStoredEvent.h"

namespace qel {

class ApplicationControlPolicyContract;
class QELProcInfo;

// What the actions for commands run through sudo share: the event that goes back to the sudo
// plug-in with its evaluation reply. Prompts are plain text: the plug-in prints them.
class CommandLinePrompt {
 public:
  // The id of the policy the action came with, or the placeholder after the error line when
  // the policy has none.
  static std::string policyIdOf(const ApplicationControlPolicyContract& policy,
                                std::string_view missingLine);
  // The prompt sent in Base64 with the launch's tokens filled in; nothing when there is none
  // or it does not decode to text.
  static std::optional<std::string> promptText(const std::optional<std::string>& base64,
                                               QELProcInfo& process);
  // The plug-in operation for a command sudo asks about before it runs; any other launch gets
  // no operation, after the warning.
  static void setOperation(QELStoredEvent& event, std::string_view warningOutsideSudo);
};

}  // namespace qel
