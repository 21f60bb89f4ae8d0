#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "enforcement/policy/records/DecisionMessage.h"
#include "enforcement/policy/xpc/QELDaemonControlXPC.h"
#include "enforcement/policy/xpc/QELXPCConnection.h"
#include "platform/xpc/XpcEndpoint.h"
#include "platform/xpc/XpcRemoteProxy.h"

namespace testing_support {

// A stand-in for the enforcement service's control service on its real name and socket, in the
// test's system root: it records every call ("executionResponseForWaitingProcess: 21 4242"),
// keeps the events and decision buffers it was sent, answers calls with a reply from set
// values, and connects back to a notifier endpoint it is handed so a test can send the calls
// the enforcement service would (notifier()). The caller must be let through the check (a
// trusted-programs file naming the test program).
class FakeQeld : public qel::QELDaemonControlXPC, public std::enable_shared_from_this<FakeQeld> {
 public:
  // Serves; nothing when the service cannot listen.
  static std::shared_ptr<FakeQeld> serve();
  ~FakeQeld() override;
  // Ends the service and the connection back, once any connection back under way has ended.
  void stop();

  std::vector<std::string> calls() const;
  // The calls once there are at least `count`, or those there are after the time-out.
  std::vector<std::string> waitForCalls(
      std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<qel::DecisionMessage> decisions() const;
  // The events of the calls with a stored event, in order, with the call's name.
  std::vector<std::pair<std::string, qel::QELStoredEvent>> events() const;
  // The notifier the last listener call handed over, once validated.
  std::optional<platform::XpcRemoteProxy> notifier(
      std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Whether the connection back to the endpoint of the last listener call was validated within
  // the time-out: the listener's owner has then accepted it.
  bool connectedBackToLastListener(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Runs for each decision buffer as it arrives (benchmarks time it).
  void setDecisionObserver(std::function<void(const qel::DecisionMessage&)> observer);

  // The notifier endpoints of the plug-in's listener calls, in order.
  std::vector<platform::XpcEndpoint> pluginNotifierEndpoints() const;

  bool jitActivationAnswer = true;
  // What evaluateRight:pid:reply: answers for every right and process.
  bool rightsManaged = false;
  // Whether the fake connects back to the notifier endpoints it is handed (set before use).
  bool connectsBack = true;
  // Offline verifications: the right code for a challenge is "RESP-<challenge>" in any case
  // (as the stand-in core client service computes it); the fifth wrong code for a challenge
  // locks it.

  void setCopyHelperNotificationListener(platform::XpcEndpoint endpoint) override;
  void setAuthPluginNotificationListener(platform::XpcEndpoint endpoint) override;
  void executionResponseForWaitingProcess(qel::DecisionMessage message) override;
  void storeJustification(Event event) override;
  void installPackageForUser(Event event) override;
  void installPackageForUserCompletion(Event event) override;
  void evaluateAppCandidate(std::string candidate) override;
  void copyInstallCompletion(Event event) override;
  void cancelAdvancedMessageActionTarget(std::string filePath) override;
  void runTaskWithArguments(std::vector<std::string> arguments) override;
  void resetLoginProcessingDelay() override;
  void approveAdvancedMessageActionTarget(std::string filePath) override;
  void evaluateSudoCommand(std::optional<qel::DecisionMessage> message,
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

 private:
  void record(std::string line);
  void recordEvent(const std::string& name, const Event& event);
  void connectBack(platform::XpcEndpoint endpoint);

  std::shared_ptr<qel::QELXPCConnection> server_;
  mutable std::mutex mutex_;
  std::map<std::string, int> offlineFailures_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::vector<qel::DecisionMessage> decisions_;
  std::vector<std::pair<std::string, qel::QELStoredEvent>> events_;
  std::shared_ptr<qel::QELXPCConnection> notifierConnection_;
  std::vector<std::thread> connectBacks_;
  std::vector<platform::XpcEndpoint> pluginEndpoints_;
  std::optional<platform::XpcRemoteProxy> notifier_;
  // Listener calls so far, and which of them the validated connection back answers.
  std::size_t listenerCalls_ = 0;
  std::size_t notifierListener_ = 0;
  std::function<void(const qel::DecisionMessage&)> decisionObserver_;
};

}  // namespace testing_support
