#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "enforcement/execution/QELAdvancedMessageActionTarget.h"
#include "enforcement/execution/QELPendingInstalls.h"
#include "enforcement/execution/QELSafariExtensionSweep.h"
#include "enforcement/execution/QELSystemSettingsTracker.h"
#include "enforcement/policy/evaluation/QELPolicyEvaluationResult.h"
#include "enforcement/policy/evaluation/QELPolicyEvaluator.h"
#include "enforcement/policy/records/DecisionMessage.h"
#include "enforcement/policy/records/QELCandidate.h"
#include "enforcement/policy/services/EvaluationServices.h"
#include "platform/log/Logger.h"

namespace qel {

class ApprovalsWebClient;
class QELAuthorizationDBManager;
class QELCurrentConfig;
class QELEventController;
class QELEventProvider;
class QELNotificationQueue;
class QELProcInfo;
class QELStoredEvent;
class QELSudoCommands;

// The enforcement service's hub: every launch the event provider holds comes here as a decision
// buffer, is described as a process record, evaluated against the loaded policies, has the
// chosen actions applied in order, is answered through the provider (20 allow, 21 deny, 22 no
// policy applies) or left held for the user's later answer, and its executable is recorded as a
// known file in the event database. One instance per service, registered in the service
// container; the other enforcement questions (rights, installers, copies, sudo, approvals) live
// on the same object and share its collections, each guarded by its own recursive lock.
//
// Launch decisions of different processes run at the same time, each on a decision thread of
// the provider's, which holds no lock across them (launches of one pid come one after another);
// the answer is given from that thread. Nothing here may assume one decision at a time: every
// collection a decision touches has its own lock.
class QELExecutionController final : public IExecutionControllerService {
 public:
  struct Options {
    // The configuration the evaluator reads; the service's shared one when null.
    QELCurrentConfig* config = nullptr;
    // Where known files are recorded; the service's shared event database when null.
    QELEventController* eventController = nullptr;
    // The current time, for the login processing delay.
    std::function<std::chrono::system_clock::time_point()> clock = std::chrono::system_clock::now;
    // The server's approval calls; a default client when null.
    std::shared_ptr<const ApprovalsWebClient> approvals;
    // Where rights no process holds any more are switched back; the one registered in the
    // service container when null (none there: the rights are forgotten, none disabled).
    std::shared_ptr<QELAuthorizationDBManager> rights;
    // The Safari extension sweep's scheduler, console user, process lister and enumerator; the
    // system's where left empty.
    QELSafariExtensionSweep::Dependencies safariSweep;
    // The pid of the running Finder (-1 for none); read from the process table when empty.
    std::function<std::int32_t()> finderProcessId;
  };

  // The action that lets an application be copied into the applications folder.
  static constexpr std::string_view kAllowCopyToApplicationsItemId =
      "1d69b4f0-34f5-4dc1-ae62-5007ecd3b639";
  // The action that lets a package install with elevated rights.
  static constexpr std::string_view kAllowPackageInstallationItemId =
      "2e59b4f0-34f5-5dc1-ae62-5007ccd3b610";
  // The parents that package evaluations present: the user application's install helper, and
  // the command-line installer (logical paths).
  static constexpr std::string_view kInstallHelperPath =
      "/Applications/Trelvan.app/Contents/Resources/HelperWindow.nib";
  static constexpr std::string_view kCommandLineInstallerPath = "/usr/sbin/installer";

  // The provider, then the notification queues toward the user application and toward the
  // authorization plug-in (either may be null where no notifier is wanted).
  QELExecutionController(std::shared_ptr<QELEventProvider> eventProvider,
                         std::shared_ptr<QELNotificationQueue> copyHelperNotifierQueue,
                         std::shared_ptr<QELNotificationQueue> authPluginNotifierQueue,
                         Options options);
  QELExecutionController(std::shared_ptr<QELEventProvider> eventProvider, Options options)
      : QELExecutionController(std::move(eventProvider), nullptr, nullptr, std::move(options)) {}
  explicit QELExecutionController(std::shared_ptr<QELEventProvider> eventProvider)
      : QELExecutionController(std::move(eventProvider), Options{}) {}
  ~QELExecutionController() override;
  QELExecutionController(const QELExecutionController&) = delete;
  QELExecutionController& operator=(const QELExecutionController&) = delete;

  // The execution decision for one launch; the answer goes through the provider, or none when
  // an action holds the launch for the user. On the thread that reads launch events
  // (LaunchFacts::mustNotWait) it evaluates only what cannot wait there, and hands the rest,
  // actions first, on (LaunchFacts::continueElsewhere).
  void evaluatePoliciesForBinary(DecisionMessage message);
  // Evaluates the record's policies and applies the chosen actions in order; an action may
  // replace the record. Nothing when the evaluation stopped on an exception.
  std::unique_ptr<QELPolicyEvaluationResult> internalEvaluatePolicies(
      std::shared_ptr<QELProcInfo>& process);
  // Runs the result's after-approval actions; true when at least one ran to its end.
  bool applyAfterApprovalActions(std::shared_ptr<QELProcInfo>& process,
                                 QELPolicyEvaluationResult& result);

  // The user's sign-in state for the event's authenticator, from the user application: 0
  // pending, 1 succeeded, 2 failed, 3 cancelled; 2 at once without a notifier. Replies once.
  void authenticationStatusForStoredEvent(const QELStoredEvent& event,
                                          std::function<void(std::int64_t)> reply);
  const std::shared_ptr<QELNotificationQueue>& helperNotifierQueue() const {
    return helperNotifierQueue_;
  }
  const std::shared_ptr<QELNotificationQueue>& authPluginNotifierQueue() const {
    return authPluginNotifierQueue_;
  }

  // Whether the deny window for a Safari extension's process stays unshown: a sweep that
  // disables the denied extensions is in flight.
  bool shouldSuppressMessageForSafariExtensionProcess(QELProcInfo& process) {
    return safariSweep_->shouldSuppressMessageForSafariExtensionProcess(process);
  }
  const std::shared_ptr<QELSafariExtensionSweep>& safariSweep() const { return safariSweep_; }

  // IExecutionControllerService
  bool isAdvancedMessageActionTarget(const std::string& executablePath) override;
  void removeCandidateForMountPath(const std::string& mountPath) override;

  // Services the event provider hands over; their flow comes with the service tracking.
  void saveServiceExecutionContext(const std::string& service, const std::string& requestorPid);
  // Audit of rights: when policies apply to the asking process, the rights it asked for, and
  // those the engine then refused, are recorded against its executable in the event database
  // (the known file first). Only the evaluation runs; nothing is applied or answered.
  void evaluateAuthorizationPetitionForBinary(const DecisionMessage& message,
                                              const std::vector<std::string>& rights);
  void evaluateAuthorizationJudgementForBinary(const DecisionMessage& message,
                                               const std::vector<std::string>& notGrantedRights);

  // Rights the agent manages per process. evaluateRight answers the plug-in's question (exact,
  // case-sensitive names); removeRightForPid runs on every exit and at the end of an installer
  // flow, and switches back each of the pid's rights that no other pid holds, keeping the
  // table's lock across the database calls so that no question sees a half-removed pid.
  bool evaluateRight(const std::string& right, std::int32_t pid);
  void addRight(const std::string& right, std::int32_t pid);
  void addRights(const std::set<std::string>& rights, std::int32_t pid);
  void removeRightForPid(std::int32_t pid);

  // Installer packages, each evaluated as a process started by a known parent: 16 no policy,
  // 32 denied, 2 the answer waits for the user, 8 the install will be elevated, -1 otherwise
  // (an evaluation that fails answers -1 too, so nobody waits for ever). Answers 2 and 8 leave
  // a pending install.
  // The user application's install request: answered through the notifier in every case.
  void evaluatePoliciesForInstallHelper(QELStoredEvent event);
  // The Installer's open of a package: the answer is left in the event's response.
  void evaluatePoliciesForInstallerPackage(QELStoredEvent& event);
  // The plug-in's question for the command-line installer: 16 for any package of a candidate
  // of that pid (the evaluation is logged only), 128 without one or when it cannot be made.
  std::int32_t evaluatePoliciesForCommandlineInstaller(std::int32_t pid);
  // The user's answer to a pending install (matched by index and path): the final response
  // goes back through the notifier; a denial drops the pid's managed rights. Walks a copy of
  // the table and calls back with no lock held.
  void completeInstallHelper(const QELStoredEvent& event);
  void callbackHelper(const QELStoredEvent& event);
  void sendInstallerPackageStoredEvent(const QELStoredEvent& event);
  // The name of the first candidate of the pid, and whether that package's install by the pid
  // will be elevated (names compared ignoring case).
  std::optional<std::string> evaluateInstallerPid(std::int32_t pid);
  bool packageIsPendingInstall(const std::string& packageName, std::int32_t pid);
  // An installer's exit: its pending installs that would be elevated go.
  void clearPendingInstallsForPid(std::int32_t pid);
  void addPendingInstallWithStoredEvent(const QELStoredEvent& event,
                                        std::shared_ptr<QELProcInfo> process,
                                        std::shared_ptr<const QELPolicyEvaluationResult> result);
  static std::int64_t packageResponse(const QELPolicyEvaluationResult& result, bool commandLine);
  // Copy-install candidates, one per item file name. Queueing replaces a candidate of the same
  // name when the pid is the same, or, for an application, when the new one comes from the
  // Finder or its copy helpers; a package candidate is never taken over.
  void queueCandidate(std::shared_ptr<QELCandidate> candidate);
  // Exact name; nullptr for none.
  std::shared_ptr<QELCandidate> candidateWithName(const std::string& name);
  // The plug-in's question about the application (or package) it shows by name: matched
  // ignoring case with ".app" added unless named ".app" or ".pkg", evaluated, and answered
  // through the plug-in's notifier: 16 no policy, 32 denied, 256 copy allowed, 4 copy not
  // allowed, 8 or -1 for a package, 2 the answer follows from the user application, 128 no
  // candidate or no evaluation. The candidate goes unless the answer is 2.
  void evaluateAppCandidate(const std::string& applicationName);
  // The user application's answer after a message window: 256 stays 256 only when the server
  // approval behind it is consumed, else 32; the candidate of that bundle name goes. The table
  // is matched under its lock, and the server calls and the answer run outside it.
  void completeCopyInstallFor(QELStoredEvent event);
  void showNotificationForMovingMultipleApps();
  // An installer opened a package (`opened` names the package and the installer). A candidate
  // of that name from another pid takes the installer's pid; otherwise a new package candidate
  // is recorded, with pid 0 while the package's evaluation is still running. The install right
  // goes to the pid recorded, which is returned. `eventName` starts the log lines.
  std::int32_t recordInstallerPackageCandidate(const QELCandidate& opened, bool stillEvaluating,
                                               std::string_view eventName = "AUTH_OPEN");
  // A denied install: every candidate whose source is the package's path goes; their keys.
  std::vector<std::string> dropCandidatesForPackage(const std::string& packagePath);
  // Drops the advanced message prompt registered for the executable.
  void cancelAdvancedMessageActionTarget(const std::string& executablePath);
  // The user's or the server's yes to the prompt: the target lets one later launch through.
  // Nothing is made for a path without a target.
  void approveAdvancedMessageActionTarget(const std::string& executablePath);
  // A sudo approval's yes: the target of the path, if any, is approved but not marked seen, so
  // it lets through only a launch whose pid it names (sudo's own launch of the command), never
  // one by another process.
  void markAdvancedMessageActionTargetApproved(const std::string& executablePath);
  // The server's approval calls, as the controller makes them.
  std::shared_ptr<const ApprovalsWebClient> approvalsClient() const;
  // The System Settings processes and the settings services each started.
  QELSystemSettingsTracker& systemSettingsTracker() { return systemSettingsTracker_; }
  // Uses up the approval behind the event before the action it granted goes ahead: yes when
  // the server's approval was consumed, or when this service verified the event's offline
  // response code (that record is used up, so it grants once). A server that cannot answer
  // gives no, offline fallback or not: only the offline check here stands for it. An event
  // without an approval type has nothing to consume (yes). Takes no lock and makes up to two
  // blocking server calls, so it is never called with one of the controller's locks held.
  bool consumeApprovalForEvent(const QELStoredEvent& event);

  // Seconds since 1970 until which a launch that an action would hold for the user is denied
  // instead; 0 for none.
  std::int64_t loginProcessingDelay() const { return loginProcessingDelay_.load(); }
  void setLoginProcessingDelay(std::int64_t until) { loginProcessingDelay_.store(until); }

  std::string currentPKG() const;
  void setCurrentPKG(std::string path);

  const std::vector<std::string>& validShells() const { return validShells_; }
  const std::set<std::string>& systemSettingsServices() const { return systemSettingsServices_; }
  QELPolicyEvaluator& policyEvaluator() { return policyEvaluator_; }
  // The sudo plug-in's conversation: its operations, waits and approved commands.
  QELSudoCommands& sudoCommands() { return *sudoCommands_; }
  const std::shared_ptr<QELEventProvider>& eventProvider() const { return eventProvider_; }

  // The shared collections, each with the recursive lock that guards it: hold the lock for the
  // whole read-modify-write.
  template <typename Value>
  struct Guarded {
    std::recursive_mutex mutex;
    Value value;
  };
  using AdvancedMessageTargets =
      std::map<std::string, std::shared_ptr<QELAdvancedMessageActionTarget>>;
  Guarded<AdvancedMessageTargets>& advancedMessageActionTargets() { return advancedTargets_; }
  Guarded<std::map<std::string, std::shared_ptr<QELCandidate>>>& candidates() {
    return candidates_;
  }
  // Service bundle identifier to the pid that asked for it.
  Guarded<std::map<std::string, std::string>>& serviceExecutionContexts() {
    return serviceExecutionContexts_;
  }
  // A System Settings launch's pid to the service processes it started.
  Guarded<std::map<std::int32_t, std::set<std::int32_t>>>& systemSettingsExecutionMap() {
    return systemSettingsExecutionMap_;
  }
  // Pid to the authorization rights managed for it.
  Guarded<std::map<std::int32_t, std::set<std::string>>>& managedRightPids() {
    return managedRightPids_;
  }

 private:
  void answer(std::int32_t response, const DecisionMessage& message);
  // The evaluation alone, with its lines; nothing when it stopped on an exception.
  std::unique_ptr<QELPolicyEvaluationResult> evaluateOnly(QELProcInfo& process);
  // The result's actions in order; an action may replace the record.
  void applyActions(std::shared_ptr<QELProcInfo>& process, QELPolicyEvaluationResult& result);
  // A launch's evaluated decision: its actions, its answer and its known-file records.
  void finishDecision(const DecisionMessage& message, std::shared_ptr<QELProcInfo> process,
                      QELPolicyEvaluationResult& result);
  // False, with the error line, when the step threw.
  template <typename Step>
  bool runDecisionStep(std::int32_t pid, Step&& step);
  // A decision that did not come to an answer allows the launch.
  void decisionFailed(const DecisionMessage& message);
  // Whether the launch meets the same policies under every other name its file had while the
  // launch waited (LaunchFacts): whichever it was started by, it is decided alike.
  bool otherNamesDecidedAlike(const DecisionMessage& message);
  void recordKnownFiles(QELProcInfo& process);
  QELEventController* eventController() const;
  std::shared_ptr<QELAuthorizationDBManager> rightsManager() const;
  // Held by the caller: the table's lock.
  bool rightIsUsedForMoreThanOneProcess(const std::string& right) const;
  // Petitions and judgements: the rights recorded when policies apply to the process.
  void auditRights(const DecisionMessage& message, const std::vector<std::string>& rights,
                   bool judgement);
  std::shared_ptr<QELProcInfo> processWithParent(std::int32_t pid, const std::string& package,
                                                 std::int32_t parentsParent,
                                                 std::string_view parentPath);
  std::shared_ptr<QELProcInfo> installHelperProcess(const QELStoredEvent& event);
  // The process record of the package decision, or nullptr when none could be made.
  std::shared_ptr<QELProcInfo> decidePackage(QELStoredEvent& event, const char* flow);
  void answerPlugin(const QELStoredEvent& event);
  std::int64_t candidateResponse(const QELCandidate& candidate,
                                 const std::shared_ptr<QELProcInfo>& process,
                                 const std::shared_ptr<const QELPolicyEvaluationResult>& result,
                                 const QELStoredEvent& event);
  std::int32_t finderProcessId() const;

  // Steps of the launch flow; approved sudo commands are empty for now.
  void collectSystemSettingsLaunchInfo(QELProcInfo& process);
  void maybeTriggerSafariSweepForLaunch(QELProcInfo& process);
  void maybeDenySafariExtension(QELProcInfo& process);
  bool checkForApprovedSudoCommandMatchingMessage(const DecisionMessage& message);

  std::shared_ptr<QELEventProvider> eventProvider_;
  std::shared_ptr<QELNotificationQueue> helperNotifierQueue_;
  std::shared_ptr<QELNotificationQueue> authPluginNotifierQueue_;
  Options options_;
  QELPolicyEvaluator policyEvaluator_;
  platform::Logger log_;
  std::shared_ptr<QELSafariExtensionSweep> safariSweep_;

  Guarded<AdvancedMessageTargets> advancedTargets_;
  Guarded<std::map<std::string, std::shared_ptr<QELCandidate>>> candidates_;
  Guarded<std::map<std::string, std::string>> serviceExecutionContexts_;
  Guarded<std::map<std::int32_t, std::set<std::int32_t>>> systemSettingsExecutionMap_;
  Guarded<std::map<std::int32_t, std::set<std::string>>> managedRightPids_;
  QELSystemSettingsTracker systemSettingsTracker_;
  const std::set<std::string> systemSettingsServices_;
  const std::vector<std::string> validShells_;
  std::atomic<std::int64_t> loginProcessingDelay_{0};
  QELPendingInstalls pendingInstalls_;
  mutable std::mutex currentPKGMutex_;
  std::string currentPKG_;
  std::unique_ptr<QELSudoCommands> sudoCommands_;
};

}  // namespace qel
