#pragma once

#include <optional>
#include <string>

#include "enforcement/policy/records/QELStoredEvent.h"
#include "enforcement/policy/services/EvaluationServices.h"
#include "platform/log/Logger.h"

namespace qel {

class DisplayAdvancedMessageContract;
class QELExecutionController;

// What a message action does to a launch: unless the launch is already settled (a server
// approval, a sign-in the user made, or the answer the user gave this program's earlier
// window), it is denied at once or held for the user's answer, by the message's type, and its
// window is queued to the user application. A program started from a network settings pane
// gets no window at all.
class DisplayAdvancedMessageContractApplier final : public IActionApplier {
 public:
  // The settling steps' outcomes.
  enum class Settled { failed, settled, notSettled };

  // The deny notice a command-line program's terminal gets.
  static constexpr std::string_view kTerminalNotice = "\r\n * Application denied. *\r\n\r\n";
  static constexpr std::string_view kUnsetPolicyId = "00000000-0000-0000-0000-000000000000";

  bool canApply() const override { return true; }
  void applyActionToProcess(const XmlBasedContract& action,
                            const ApplicationControlPolicyContract& policy, QELProcInfo& process,
                            QELPolicyEvaluationResult& result) const override;

  // The chain of settings services behind the process ("com.apple.systempreferences -> a ->
  // b"), nothing when it was not started that way.
  std::optional<std::string> calculateServiceExecutionPath(QELProcInfo& process) const;
  bool isUnsuitableProcessForMessageAction(QELProcInfo& process) const;

  Settled checkApprovalForEvent(QELStoredEvent& event, QELPolicyEvaluationResult& result) const;
  Settled checkAuthenticationForEvent(QELStoredEvent& event,
                                      QELPolicyEvaluationResult& result) const;
  // The answer this path's earlier windows got; every read and change under the table's lock.
  Settled processAdvancedMessageActionCacheForEvent(QELStoredEvent& event,
                                                    QELPolicyEvaluationResult& result) const;

 private:
  // Whether the browser extension sweep handles the window of this denied process itself.
  bool suppressedForBrowserExtensionSweep(QELProcInfo& process) const;

  platform::Logger log_{"com.velmora.qel", "displayadvancedmessagecontract"};
};

}  // namespace qel
