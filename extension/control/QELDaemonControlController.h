#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "enforcement/execution/approvals/QELJITApprovalGrants.h"
#include "enforcement/execution/notification/QELNotificationQueue.h"
#include "enforcement/policy/records/QELEventProvider.h"
#include "enforcement/policy/xpc/QELDaemonControlXPC.h"
#include "platform/codesign/PeerCredentials.h"
#include "platform/log/Logger.h"

namespace qel {

class QELEventController;

// The object the control service exports. It keeps no state of its own beyond its references:
// each operation looks up the service that does the work in the service container when it is
// called and forwards the call; a service not registered (yet) gives the operation's neutral
// answer, and an operation whose flow this service does not have gives the same. Calls come on
// the connections' own strands: one connection's in order, different connections' at once.
//
// The user application runs as its user, who controls that process: an answer from it grants
// only what this service asked it, read from the record of the event sent (the helper queue's
// sent events), never from the answer. An allow for a held launch, an approved target, a copy
// approval (256) and a sudo go-ahead (512, 16) whose record asked for an approval stand only
// once that approval is confirmed here (see QELSentEvents); otherwise they become a deny with
// a line. A warning's "Continue" and a justification stay the user's decision. Just-in-time
// administrator rights go only to a caller whose own approved request this service found and
// consumed, for no longer than the server's expiry of it (see QELJITApprovalGrants).
//
// Which operations a caller may make at all is decided before each call by the control service's
// gate (QELControlCallerRule): callers other than root make only the user application's, as the
// console user. Two operations reach further than their caller's own session and are taken only
// from a caller that runs as root and is one of the agent's programs: running the maintenance
// script (root, with the caller's arguments) and restarting the service.
class QELDaemonControlController final : public QELDaemonControlXPC {
 public:
  struct Options {
    // Ends the process on restart; std::exit when empty.
    std::function<void(int)> exitProcess;
    // The maintenance script; the one under the system root when empty.
    std::filesystem::path maintenanceScript;
    // The event store of justifications; the shared one when null.
    std::function<QELEventController*()> eventStore;
    // Returns once the first policy set has loaded, or its own wait ended: a sudo question
    // asked before would be answered "no policy". None: no wait.
    std::function<void()> waitForFirstPolicyLoad;
    // The just-in-time grants this service confirms; its own when null.
    std::shared_ptr<QELJITApprovalGrants> jitGrants;
  };

  QELDaemonControlController(std::shared_ptr<QELEventProvider> eventProvider,
                             std::shared_ptr<QELNotificationQueue> helperNotificationQueue,
                             std::shared_ptr<QELNotificationQueue> authPluginNotificationQueue,
                             Options options);

  void setCopyHelperNotificationListener(platform::XpcEndpoint endpoint) override;
  void setAuthPluginNotificationListener(platform::XpcEndpoint endpoint) override;
  void executionResponseForWaitingProcess(DecisionMessage message) override;
  void storeJustification(Event event) override;
  void installPackageForUser(Event event) override;
  void installPackageForUserCompletion(Event event) override;
  void evaluateAppCandidate(std::string candidate) override;
  void copyInstallCompletion(Event event) override;
  void cancelAdvancedMessageActionTarget(std::string filePath) override;
  void runTaskWithArguments(std::vector<std::string> arguments) override;
  void resetLoginProcessingDelay() override;
  void approveAdvancedMessageActionTarget(std::string filePath) override;
  void evaluateSudoCommand(std::optional<DecisionMessage> message,
                           platform::XpcReply<std::int64_t, Event> reply) override;
  void evaluateSudoCommandApproval(Event event, platform::XpcReply<std::int64_t> reply) override;
  void awaitSudoCommandAdvancedMessageApproval(
      Event event, platform::XpcReply<std::optional<std::int64_t>> reply) override;
  void cancelSudoCommandApproval(Event event) override;
  void evaluateSudoCommandCompletion(Event event) override;
  void isSudoUser(std::string user, std::string itemId, platform::XpcReply<bool> reply) override;
  void validateSudoUser(std::string user, std::string itemId, double duration) override;
  void invalidateSudoUser(std::string user) override;
  void evaluateCommandlineInstallerPid(
      std::int64_t pid, platform::XpcReply<std::optional<std::int64_t>> reply) override;
  void evaluateInstallerPid(std::int64_t pid,
                            platform::XpcReply<bool, std::optional<std::string>> reply) override;
  void evaluateRight(std::string right, std::int32_t pid, platform::XpcReply<bool> reply) override;
  void jitGroupMembershipForUser(
      std::string user, platform::XpcReply<std::map<std::string, std::int64_t>> reply) override;
  void activateJITElevatedAccessForUser(std::string user, std::int32_t pid,
                                        std::uint64_t accessTime,
                                        platform::XpcReply<bool> reply) override;
  void updateJitActiveApprovalAccessTimeWith(std::uint64_t accessTime) override;
  void endJITElevatedAccessForUser(std::string user, std::int32_t pid) override;
  void storeJITElevatedAccessEvent(Event event) override;
  void showNotificationForMovingMultipleApps() override;
  void restart() override;
  void verifyOfflineApproval(
      Event event, std::string approvalRequestId, std::string challenge, std::string verifyCode,
      platform::XpcReply<std::int64_t, std::optional<std::string>> reply) override;

  // The group of administrator rights the just-in-time operations manage.
  static constexpr std::string_view kAdminGroup = "admin";
  // Active approval, the option of just-in-time grants made through the control service.
  static constexpr std::int64_t kActiveApprovalOption = 8;

 private:
  void connectNotifier(const platform::XpcEndpoint& endpoint, QELNotificationQueue& queue);
  // Whether the calling connection's peer runs as root and is one of the agent's programs.
  bool callerIsPrivilegedAgentProgram(std::string_view operation) const;
  QELEventController* eventStore() const;
  std::shared_ptr<const ApprovalsWebClient> approvalsClient() const;
  // The calling connection's peer, when it may have rights granted to the user for the pid.
  std::optional<platform::PeerCredentials> jitCaller(const std::string& user, std::int32_t pid,
                                                     std::string_view operation);
  std::optional<QELJITApprovalGrants::Caller> jitRequester(
      const platform::PeerCredentials& peer) const;
  // The record of the event an answer is about, when one was sent and its grant is confirmed.
  std::optional<QELStoredEvent> confirmedRecord(std::optional<QELStoredEvent> record,
                                                std::string_view answer);
  std::optional<QELStoredEvent> sentForSudo(const QELStoredEvent& answer) const;

  const std::shared_ptr<QELEventProvider> eventProvider_;
  const std::shared_ptr<QELNotificationQueue> helperNotificationQueue_;
  const std::shared_ptr<QELNotificationQueue> authPluginNotificationQueue_;
  const Options options_;
  const std::shared_ptr<QELJITApprovalGrants> jitGrants_;
  platform::Logger log_{"com.velmora.qel", "daemoncontroller"};
};

}  // namespace qel
