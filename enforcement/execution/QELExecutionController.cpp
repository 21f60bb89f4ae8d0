/*
 * Decides whether a launched program may run, answers the event provider, and audits the
 * authorization rights that programs ask for. A launch message becomes a process record, is
 * checked under its other names and against approved sudo commands, then evaluated against the
 * policies; the resulting actions are applied before the answer goes out, because an action can
 * change or withhold it. On a thread that must not wait, the whole decision or its second half
 * continues on another thread through LaunchFacts. Pending message targets, mount candidates and
 * rights per process are shared between threads, each behind its own mutex. Rights audits use the
 * same evaluator but answer nothing and apply no actions.
 */
#include "enforcement/execution/QELExecutionController.h"

#include <fmt/ranges.h>

#include <cstring>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "enforcement/execution/QELAuthorizationDBManager.h"
#include "enforcement/execution/QELEventController.h"
#include "enforcement/execution/QELSudoCommands.h"
#include "enforcement/execution/QELSystemShells.h"
#include "enforcement/execution/approvals/ApprovalConsumption.h"
#include "enforcement/execution/notification/QELNotificationQueue.h"
#include "enforcement/policy/actions/AdjustEffectiveProcessRightsContract.h"
#include "enforcement/policy/config/QELCurrentConfig.h"
#include "enforcement/policy/log/QelLogCategories.h"
#include "enforcement/policy/records/DecisionRefusal.h"
#include "enforcement/policy/records/LaunchFacts.h"
#include "enforcement/policy/records/QELEventProvider.h"
#include "enforcement/policy/records/QELProcInfo.h"
#include "enforcement/policy/services/ServiceContainer.h"
#include "enforcement/policy/xpc/QELNotifierXPC.h"

namespace qel {
namespace {

// Empty when the record has no file information, so callers that log it or use it as a key must
// accept an empty path.
std::string executablePath(const QELProcInfo& process) {
  return process.fileInfo ? process.fileInfo->path() : std::string();
}

// The lookup key is the action's dynamic type: typeid on the reference yields the derived contract
// class, so an applier has to be registered under exactly that class. The result may be null,
// which the callers test before use.
std::shared_ptr<const IActionApplier> applierFor(const XmlBasedContract& action) {
  return ServiceContainer::getServiceTypeWithKey<IActionApplier>(IActionApplier::kServiceTypeKey,
                                                                 typeid(action));
}

// One action's failure is logged and never stops the actions after it. A refusal (the launch
// left the action without a fact it needs within the decision's bounds) is returned: the action
// the policy asked for was not carried out, so the launch must not run as if it had been.
template <typename Pid, typename Step>
std::optional<std::string> runContained(const platform::Logger& log, const std::string& name,
                                        const XmlBasedContract& action, Pid pid, Step&& step) {
  // The refusal handler has to come first. Were a refusal to reach the general handlers, it would
  // only be logged, and applyActions would never learn that it must deny the launch.
  try {
    step();
  } catch (const DecisionRefusal& refusal) {
    return fmt::format("its action '{}' ({}) could not be carried out: {}", name, action.ItemId,
                       refusal.what());
  } catch (const std::exception& error) {
    log.error("Error executing action '{}' ({}) for process {}: {}", name, action.ItemId, pid,
              error.what());
  } catch (...) {
    log.error("Error executing action '{}' ({}) for process {}: unknown exception", name,
              action.ItemId, pid);
  }
  return std::nullopt;
}

}  // namespace

// The evaluator reads options_.config, so options_ has to be initialized before it. Members are
// initialized in the order the class declares them, not in the order of this list, so moving the
// declarations can break this.
QELExecutionController::QELExecutionController(
    std::shared_ptr<QELEventProvider> eventProvider,
    std::shared_ptr<QELNotificationQueue> copyHelperNotifierQueue,
    std::shared_ptr<QELNotificationQueue> authPluginNotifierQueue, Options options)
    : eventProvider_(std::move(eventProvider)),
      helperNotifierQueue_(std::move(copyHelperNotifierQueue)),
      authPluginNotifierQueue_(std::move(authPluginNotifierQueue)),
      options_(std::move(options)),
      policyEvaluator_(options_.config ? *options_.config : QELCurrentConfig::sharedConfig()),
      log_(qelLogger(LogCategory::execController)),
      systemSettingsServices_{"com.apple.NetworkExtensionSettingsUI.NESettingsUIExtension",
                              "com.apple.Network-Settings.extension",
                              "com.apple.wifi-settings-extension"},
      validShells_(validSystemShells()),
      sudoCommands_(std::make_unique<QELSudoCommands>(*this)) {
  // finishDecision calls the clock without testing it, and calling an empty std::function throws,
  // so a default is put in before any launch can be decided.
  if (!options_.clock) options_.clock = std::chrono::system_clock::now;
  // The sweep's own options are moved out of options_ here; nothing may read options_.safariSweep
  // afterwards.
  safariSweep_ = QELSafariExtensionSweep::create(
      options_.config ? *options_.config : QELCurrentConfig::sharedConfig(), helperNotifierQueue_,
      std::move(options_.safariSweep));
  // Safari may already run: its extensions get one sweep, without holding up construction.
  safariSweep_->checkAtStartUp();
}

// Without a notifier queue nobody can be asked, so the reply is failure, given before this method
// returns. An event that has no authenticator configuration is sent on with a default one.
void QELExecutionController::authenticationStatusForStoredEvent(
    const QELStoredEvent& event, std::function<void(std::int64_t)> reply) {
  if (!helperNotifierQueue_) {
    if (reply) reply(QELNotifierXPC::kAuthenticationFailed);
    return;
  }
  helperNotifierQueue_->authenticationStatusForConfiguration(
      event.authenticatorConfiguration.value_or(QELAuthenticatorConfiguration{}), std::move(reply));
}

QELExecutionController::~QELExecutionController() {
  // A sweep step still running (the start-up check lists processes) must not outlive the
  // controller on the sweep's own worker.
  if (safariSweep_) safariSweep_->stop();
}

// True means the approval is settled and the caller may go on. The cases run from local to remote:
// no approval type, an offline approval already verified here, and last the approvals server,
// whose silence counts as a refusal.
bool QELExecutionController::consumeApprovalForEvent(const QELStoredEvent& event) {
  const auto path = event.filePath.value_or("");
  if (!event.approvalTypeId || event.approvalTypeId->empty()) {
    // Settled before it came here (the control service confirmed the user's answer).
    log_.debug("No approval to consume for '{}'.", path);
    return true;
  }
  // An offline approval stands only where this service checked its response code; it is
  // used up here, so it grants once.
  if (helperNotifierQueue_ && helperNotifierQueue_->sentEvents().takeOfflineVerified(event)) {
    log_.info("Not consuming approval for '{}': its offline approval was verified here.", path);
    return true;
  }
  // A server that cannot answer confirms nothing: without the check above the user never
  // showed an offline approval, so the fallback does not grant.
  return ApprovalConsumption::consumeApprovalForEvent(
      event, options_.approvals ? *options_.approvals : ApprovalsWebClient(),
      ApprovalConsumption::Unreachable::refused);
}

// Without an event provider the answer is dropped silently.
void QELExecutionController::answer(std::int32_t response, const DecisionMessage& message) {
  if (eventProvider_) eventProvider_->postAction(response, message);
}

// Takes the message by value because the closures below carry it to another thread. The steps are
// ordered so that each early exit happens before work that would be wasted or would leave traces:
// hand-off, process record, other names, approved sudo command, evaluation, and then the actions
// with the answer.
void QELExecutionController::evaluatePoliciesForBinary(DecisionMessage message) {
  // On the thread that reads launch events nothing may wait: a decision whose policies may ask
  // the server goes to a decision thread whole, before it has done or logged anything.
  std::shared_ptr<const PolicySnapshot> pinned;
  if (LaunchFacts::mustNotWait(message.pid)) {
    // One snapshot serves both the question whether its policies may wait and the evaluation that
    // follows. If the configuration were read twice, a change in between could bring in a waiting
    // policy after the check had passed.
    pinned = policyEvaluator_.snapshot();
    if (QELPolicyEvaluator::mayWait(*pinned)) {
      // The rerun starts this method from the top, so nothing before this point may have side
      // effects. The closure holds a bare this, so the controller has to outlive it.
      LaunchFacts::current()->continueElsewhere(
          [this, message] { evaluatePoliciesForBinary(message); });
      return;
    }
  }
  // Stays in scope until the method returns, so the evaluations under other names and the main one
  // both run with the pin in place. On a thread that may wait, pinned is empty here.
  const QELPolicyEvaluator::SnapshotPin pin(std::move(pinned));
  auto process = QELProcInfo::initWithMessage(message);
  // With no process record there is nothing to evaluate, and the launch is answered as one no
  // policy covers.
  if (!process) {
    answer(QELPolicyEvaluationResult::kNoPolicy, message);
    return;
  }
  // Comes before the sudo check and the evaluation, so a launch whose names disagree is denied
  // without any action being applied.
  if (!otherNamesDecidedAlike(message)) {
    answer(QELPolicyEvaluationResult::kDeny, message);
    return;
  }
  collectSystemSettingsLaunchInfo(*process);
  // The answer does not depend on it: a Safari launch schedules its extension sweep (after a
  // delay anyway) once the launch has its answer, on whichever thread gave it.
  struct TriggerAfterAnswer {
    QELExecutionController& controller;
    std::shared_ptr<QELProcInfo> process;
    // A destructor is noexcept by default, so an exception leaving it would end the process; the
    // failure is logged instead.
    ~TriggerAfterAnswer() {
      try {
        controller.maybeTriggerSafariSweepForLaunch(*process);
      } catch (const std::exception& error) {
        controller.log_.error("Safari launch check failed for process {}: {}", process->pid,
                              error.what());
      }
    }
  };
  // Shared so that the sweep check runs when the last holder goes, either this call or the closure
  // given to continueElsewhere. It is made only after the early answers above, so those launches
  // trigger no check.
  const auto trigger = std::make_shared<TriggerAfterAnswer>(*this, process);
  // Nothing is posted from here when this returns true; the sudo flow has taken over the launch.
  if (checkForApprovedSudoCommandMatchingMessage(message)) {
    log_.debug("Handled previously approved sudo command; bypassing policy evaluation");
    return;
  }
  // A shared pointer, since the closure below may carry the result to another thread and
  // std::function needs its captures to be copyable.
  std::shared_ptr<QELPolicyEvaluationResult> result;
  // Evaluation is kept apart from applying so that the thread can be changed between the two. A
  // launch with no actions and no denial is finished right here; one with a single action, or a
  // denial, moves on when this thread must not wait.
  const bool evaluated = runDecisionStep(message.pid, [&] { result = evaluateOnly(*process); });
  if (!evaluated || !result || !result->wasSuccessful()) return decisionFailed(message);
  // Actions may wait (a message, the user, the server, a program they run), and so may a
  // denied extension's request to the user's application.
  if (LaunchFacts::mustNotWait(message.pid) &&
      (result->hasActions() || result->getKernelResponse() == QELPolicyEvaluationResult::kDeny)) {
    // The closure body never uses trigger; capturing it keeps the Safari check from running until
    // the decision is finished. The process and result are captured as shared pointers because
    // this call returns before they are used.
    LaunchFacts::current()->continueElsewhere(
        [this, message, process, result, trigger] { finishDecision(message, process, *result); });
    return;
  }
  finishDecision(message, process, *result);
}

void QELExecutionController::finishDecision(const DecisionMessage& message,
                                            std::shared_ptr<QELProcInfo> process,
                                            QELPolicyEvaluationResult& result) {
  const bool finished = runDecisionStep(message.pid, [&] {
    // Has to run before the flag and the response are read: an action may withhold the answer, and
    // a refused action turns it into a denial.
    applyActions(process, result);
    if (result.canSendResponseToKernel) {
      answer(result.getKernelResponse(), message);
      if (result.getKernelResponse() == QELPolicyEvaluationResult::kDeny)
        maybeDenySafariExtension(*process);
    } else {
      log_.debug(
          "An action has requested that we not send a response to the kernel for process {}.",
          message.pid);
      const auto now =
          std::chrono::duration_cast<std::chrono::seconds>(options_.clock().time_since_epoch())
              .count();
      // The delay is an absolute time in seconds since the epoch, not a duration. With a delay end
      // of 1000, a held launch at 990 is denied, while at 1000 it stays held, since the comparison
      // is strict.
      if (loginProcessingDelay() > now) {
        const auto path = executablePath(*process);
        log_.notice("Denying '{}' due to login processing delay.", path);
        answer(QELPolicyEvaluationResult::kDeny, message);
        // The launch has been answered, so its pending target is dropped; otherwise
        // isAdvancedMessageActionTarget would go on reporting this path as waiting.
        cancelAdvancedMessageActionTarget(path);
        maybeDenySafariExtension(*process);
      }
      // Otherwise the launch stays held in the provider until the user answers.
    }
    // Runs after the answer, so a program waiting for its decision does not also wait for the
    // database. Allowed, denied and held launches are recorded alike.
    recordKnownFiles(*process);
  });
  if (!finished) decisionFailed(message);
}

// Turns any exception into a log line and false, so nothing escapes into the thread that delivers
// launches. What the step did before it threw is not undone.
template <typename Step>
bool QELExecutionController::runDecisionStep(std::int32_t pid, Step&& step) {
  try {
    step();
    return true;
  } catch (const std::exception& error) {
    log_.error("Critical exception evaluating policies for process {}: {}", pid, error.what());
  } catch (...) {
    log_.error("Critical exception evaluating policies for process {}: unknown exception", pid);
  }
  return false;
}

// A failed evaluation lets the program run, so a broken policy does not block every launch. This
// differs from a refused action, which applyActions turns into a denial.
void QELExecutionController::decisionFailed(const DecisionMessage& message) {
  log_.error("Policy evaluation failed, allowing process {} to execute", message.pid);
  answer(QELPolicyEvaluationResult::kNoPolicy, message);
}

// True when there is nothing to compare: no launch facts, facts for another process, or no other
// names. Otherwise each name is evaluated in full, but none of the resulting actions is applied.
bool QELExecutionController::otherNamesDecidedAlike(const DecisionMessage& message) {
  const auto* launch = LaunchFacts::current();
  if (!launch || launch->pid != message.pid || launch->otherNames.empty()) return true;
  // What a name decides: whether the launch is evaluated, the answer the evaluation itself
  // gives, and the policies met in each pass (their actions follow from them).
  using Met = std::vector<std::pair<std::int64_t, std::string>>;
  const auto policiesMet = [this](const DecisionMessage& named) -> std::optional<Met> {
    auto record = QELProcInfo::initWithMessage(named);
    const auto result = record ? policyEvaluator_.evaluatePoliciesForProc(*record, false) : nullptr;
    if (!result) return std::nullopt;
    // The first entry holds the status and the response, and the rest are pass and policy id in
    // the order met. Policy A in pass 1 and B in pass 2 give three entries; the same two met in
    // the other order compare unequal, since their actions would run in another order.
    Met met{{result->statusCode, std::to_string(result->getKernelResponse())}};
    for (const auto& applied : result->appliedPolicies())
      met.emplace_back(applied.pass, applied.policy->ItemId);
    return met;
  };
  const auto own = policiesMet(message);
  for (const auto& name : launch->otherNames) {
    auto renamed = message;
    // The whole buffer is cleared first, so that no tail of a longer old path remains behind a
    // shorter name.
    std::memset(renamed.path, 0, sizeof renamed.path);
    populateBufferFromString(name, renamed.path, sizeof renamed.path);
    const auto other = policiesMet(renamed);
    // Both evaluations must have produced a result. If either one is missing, the names count as
    // decided differently and the launch is denied, even where both failed.
    if (own && other && *other == *own) continue;
    log_.notice(
        "Denying '{}' ({}): it was moved while its launch waited, and under its name '{}' it "
        "would be decided otherwise",
        message.pathText(), message.pid, name);
    return false;
  }
  return true;
}

// Evaluates and applies on the calling thread without answering the provider. Exceptions from the
// evaluation reach the caller, and a null or unsuccessful result is returned with no action
// applied.
std::unique_ptr<QELPolicyEvaluationResult> QELExecutionController::internalEvaluatePolicies(
    std::shared_ptr<QELProcInfo>& process) {
  auto result = evaluateOnly(*process);
  if (result && result->wasSuccessful()) applyActions(process, *result);
  return result;
}

// Leaves the actions in the result untouched. A null or unsuccessful result is passed back as it
// came, so callers have to test for both.
std::unique_ptr<QELPolicyEvaluationResult> QELExecutionController::evaluateOnly(
    QELProcInfo& process) {
  auto result = policyEvaluator_.evaluatePoliciesForProc(process);
  if (!result || !result->wasSuccessful()) return result;
  const auto pid = process.pid;
  if (!result->didPoliciesApply)
    log_.info("No policies apply to process {} ({})", pid, executablePath(process));
  log_.debug("Policy evaluation was successful for process {} ({}), {} applicable actions", pid,
             executablePath(process), result->getActions().size());
  return result;
}

// Runs the actions in order, and a failing one does not stop the rest. If the second of three
// refuses, the third is still applied, and then the launch is denied with the second one's reason.
void QELExecutionController::applyActions(std::shared_ptr<QELProcInfo>& process,
                                          QELPolicyEvaluationResult& result) {
  if (!result.hasActions()) return;
  const auto pid = process->pid;
  // A copy: an action may change the result while the loop walks its actions.
  const auto actions = result.getActions();
  std::optional<std::string> refused;
  for (const auto& entry : actions) {
    const auto& action = *entry.action;
    const auto name = action.Name.value_or("");
    const auto applier = applierFor(action);
    auto refusal = runContained(log_, name, action, pid, [&] {
      // An action whose applier only has an after-approval step is passed over here without a log
      // line; applyAfterApprovalActions handles it. An error is logged when there is no applier or
      // it supports neither step.
      if (applier && applier->canApply()) {
        // Set by each action in turn: the last one applied tells the sudo flow.
        result.hasAdjustEffectiveProcessRightsAction =
            dynamic_cast<const AdjustEffectiveProcessRightsContract*>(&action) != nullptr;
        log_.info("Found and applying action '{}' ({}) for process {}", name, action.ItemId, pid);
        applier->applyActionToProcess(action, *entry.policy, *process, result);
      } else if (!applier || !applier->hasAfterApproval()) {
        log_.error("Unknown action '{}' ({}) for process {}", name, action.ItemId, pid);
      }
    });
    // Only the first refusal is kept, as one is enough to deny; later ones are not logged.
    if (refusal && !refused) refused = std::move(refusal);
  }
  if (!refused) return;
  // A hold whose action failed would otherwise let the launch run unheld.
  log_.error("Denying process {} ({}): {}", pid, executablePath(*process), *refused);
  result.setResponseToKernel(QELPolicyEvaluationResult::kDeny);
  // An earlier action may have cleared this flag to hold the launch. Left cleared, finishDecision
  // would take its held branch and the denial set above would not be sent there.
  result.canSendResponseToKernel = true;
}

// The counterpart of applyActions for the time after the user has approved. The process is used
// only for its pid in log lines and may be null, which logs as 0. Refusals are ignored here, so
// the return value does not reveal them.
bool QELExecutionController::applyAfterApprovalActions(std::shared_ptr<QELProcInfo>& process,
                                                       QELPolicyEvaluationResult& result) {
  bool ran = false;
  const auto pid = process ? process->pid : 0;
  const auto actions = result.getActions();
  for (const auto& entry : actions) {
    const auto& action = *entry.action;
    const auto name = action.Name.value_or("");
    const auto applier = applierFor(action);
    runContained(log_, name, action, pid, [&] {
      if (applier && applier->hasAfterApproval()) {
        log_.debug("Found action '{}' ({}) for process {}", name, action.ItemId, pid);
        applier->afterApproval(action, *entry.policy, result);
        // Set after the call, so an action that throws does not count. True therefore means at
        // least one after-approval step completed.
        ran = true;
      } else if (!applier || !applier->canApply()) {
        log_.error("Unknown action '{}' ({}) for process {}", name, action.ItemId, pid);
      }
    });
  }
  return ran;
}

// The shared controller can be null when its database could not be made valid at first use.
QELEventController* QELExecutionController::eventController() const {
  return options_.eventController ? options_.eventController
                                  : QELEventController::sharedEventController();
}

// Writes up to two entries: the executable, flagged as no bundle, and its bundle if it has one. A
// program at /Applications/A.app/Contents/MacOS/A could thus give that path with false and
// /Applications/A.app with true.
void QELExecutionController::recordKnownFiles(QELProcInfo& process) {
  auto* events = eventController();
  if (!events || !process.fileInfo) return;
  events->addKnownFile(process.fileInfo->path(), false);
  if (const auto bundle = process.fileInfo->bundlePath()) events->addKnownFile(*bundle, true);
}

// Tells only whether an entry exists for this exact path, whether or not it has been seen or
// approved.
bool QELExecutionController::isAdvancedMessageActionTarget(const std::string& executablePath) {
  std::lock_guard lock(advancedTargets_.mutex);
  return advancedTargets_.value.contains(executablePath);
}

void QELExecutionController::removeCandidateForMountPath(const std::string& mountPath) {
  // An empty path would become "/" below and so remove every candidate with an absolute source.
  if (mountPath.empty()) return;
  // The closing slash limits the match to whole folder names: /Volumes/App becomes /Volumes/App/,
  // which matches /Volumes/App/x.pkg but not /Volumes/App2/x.pkg.
  const auto folder = mountPath.ends_with('/') ? mountPath : mountPath + '/';
  std::lock_guard lock(candidates_.mutex);
  std::erase_if(candidates_.value, [&](const auto& entry) {
    return entry.second && entry.second->source.starts_with(folder);
  });
}

void QELExecutionController::cancelAdvancedMessageActionTarget(const std::string& executablePath) {
  log_.debug("Cancelling advanced message action target for '{}'.", executablePath);
  std::lock_guard lock(advancedTargets_.mutex);
  // Erasing a path that has no entry does nothing, so cancelling twice is harmless.
  advancedTargets_.value.erase(executablePath);
}

// Sets both seen and approved, whereas markAdvancedMessageActionTargetApproved leaves seen as it
// was. Neither creates an entry, so an approval for a path that was cancelled has no effect.
void QELExecutionController::approveAdvancedMessageActionTarget(const std::string& executablePath) {
  log_.debug("Approving advanced message action target for '{}'.", executablePath);
  std::lock_guard lock(advancedTargets_.mutex);
  const auto found = advancedTargets_.value.find(executablePath);
  if (found == advancedTargets_.value.end() || !found->second) {
    log_.info("Unable to find advanced message action target for '{}'.", executablePath);
    return;
  }
  log_.debug("Found target {{pid = {}; seen = {}; approved = {}}} - marking seen and approved",
             found->second->pid, found->second->seen, found->second->approved);
  found->second->seen = true;
  found->second->approved = true;
}

void QELExecutionController::markAdvancedMessageActionTargetApproved(
    const std::string& executablePath) {
  std::lock_guard lock(advancedTargets_.mutex);
  const auto found = advancedTargets_.value.find(executablePath);
  // A missing target is passed over without a log line here, unlike in
  // approveAdvancedMessageActionTarget.
  if (found == advancedTargets_.value.end() || !found->second) return;
  log_.debug("Found target {{pid = {}; seen = {}; approved = {}}} - marking approved",
             found->second->pid, found->second->seen, found->second->approved);
  found->second->approved = true;
}

// Without a client in the options, each call makes a new one, so callers must not rely on state
// kept between calls.
std::shared_ptr<const ApprovalsWebClient> QELExecutionController::approvalsClient() const {
  if (options_.approvals) return options_.approvals;
  return std::make_shared<const ApprovalsWebClient>();
}

// Returns a copy made under the lock; a reference could change under the reader when setCurrentPKG
// runs on another thread.
std::string QELExecutionController::currentPKG() const {
  std::lock_guard lock(currentPKGMutex_);
  return currentPKG_;
}

void QELExecutionController::setCurrentPKG(std::string path) {
  std::lock_guard lock(currentPKGMutex_);
  currentPKG_ = std::move(path);
}

void QELExecutionController::saveServiceExecutionContext(const std::string& service,
                                                         const std::string& requestorPid) {
  systemSettingsTracker_.saveServiceExecutionContext(service, requestorPid);
}
void QELExecutionController::collectSystemSettingsLaunchInfo(QELProcInfo& process) {
  systemSettingsTracker_.collectSystemSettingsLaunchInfo(process);
}
void QELExecutionController::maybeTriggerSafariSweepForLaunch(QELProcInfo& process) {
  safariSweep_->maybeTriggerSafariSweepForLaunch(process);
}
void QELExecutionController::maybeDenySafariExtension(QELProcInfo& process) {
  safariSweep_->maybeDenySafariExtension(process);
}
bool QELExecutionController::checkForApprovedSudoCommandMatchingMessage(
    const DecisionMessage& message) {
  return sudoCommands_->checkForApprovedSudoCommandMatchingMessage(message);
}

void QELExecutionController::evaluateAuthorizationPetitionForBinary(
    const DecisionMessage& message, const std::vector<std::string>& rights) {
  auditRights(message, rights, false);
}

void QELExecutionController::evaluateAuthorizationJudgementForBinary(
    const DecisionMessage& message, const std::vector<std::string>& notGrantedRights) {
  auditRights(message, notGrantedRights, true);
}

// Shared by both audits. Policies are evaluated only to learn whether any applies to the binary;
// if none does, nothing is recorded.
void QELExecutionController::auditRights(const DecisionMessage& message,
                                         const std::vector<std::string>& rights, bool judgement) {
  const char* kind = judgement ? "judgement" : "petition";
  const std::string binary(message.pathText());
  auto process = QELProcInfo::initWithMessage(message);
  if (!process) {
    log_.error("Authorization {}: couldn't obtain process info from a message for binary {}.", kind,
               binary);
    return;
  }
  try {
    const auto result = policyEvaluator_.evaluatePoliciesForProc(*process);
    if (!result || !result->wasSuccessful() || !result->didPoliciesApply) return;
    const auto path = executablePath(*process);
    auto* events = eventController();
    if (judgement) {
      log_.info(
          "Authorization judgement: policies apply to '{}'; marking {} rights as "
          "not-granted.",
          path, rights.size());
      // The file has to be known before its rights: rows in QeRights refer to a row in QeFiles,
      // and the rights are looked up by this path.
      events->addKnownFile(path, false);
      events->markRightsAsNotGranted(rights, path);
    } else {
      log_.info("Authorization petition: policies apply to '{}'; storing {} rights.", path,
                rights.size());
      events->addKnownFile(path, false);
      events->addRights(rights, path);
    }
  } catch (const std::exception& error) {
    log_.error("Exception evaluating authorization {} for '{}': {}", kind, binary, error.what());
  } catch (...) {
    log_.error("Exception evaluating authorization {} for '{}': unknown exception", kind, binary);
  }
}

// True only if this exact right was added for this very pid; a right held by another process does
// not count.
bool QELExecutionController::evaluateRight(const std::string& right, std::int32_t pid) {
  log_.debug("Evaluating right '{}' for pid '{}'...", right, pid);
  std::lock_guard lock(managedRightPids_.mutex);
  const auto found = managedRightPids_.value.find(pid);
  if (found == managedRightPids_.value.end() || !found->second.contains(right)) return false;
  log_.debug("Found matching right '{}' for pid '{}'.", right, pid);
  return true;
}

void QELExecutionController::addRight(const std::string& right, std::int32_t pid) {
  addRights({right}, pid);
}

void QELExecutionController::addRights(const std::set<std::string>& rights, std::int32_t pid) {
  log_.debug("Adding rights '{}' for pid '{}'...", fmt::join(rights, ", "), pid);
  std::lock_guard lock(managedRightPids_.mutex);
  // The index operator creates the entry for a pid seen for the first time; later calls add to the
  // rights it already holds.
  managedRightPids_.value[pid].insert(rights.begin(), rights.end());
}

// Forgets all the rights of a process, not just one, and disables those no other process still
// holds. The mutex stays held throughout, so the count of holders cannot change between the check
// and the erase.
void QELExecutionController::removeRightForPid(std::int32_t pid) {
  std::lock_guard lock(managedRightPids_.mutex);
  const auto found = managedRightPids_.value.find(pid);
  if (found == managedRightPids_.value.end()) return;
  log_.debug("-[QELExecutionController removeRightForPid:] - removing rights '{}' for pid '{}'...",
             fmt::join(found->second, ", "), pid);
  // Runs before the erase, so this pid still counts as a holder. If pids 10 and 20 both hold a
  // right, removing 10 counts two and leaves it enabled; removing 20 then counts one and disables
  // it. Without a manager only the record is erased.
  if (const auto manager = rightsManager())
    for (const auto& right : found->second)
      if (!rightIsUsedForMoreThanOneProcess(right)) manager->disableRight(right);
  managedRightPids_.value.erase(found);
}

// Takes no lock itself: the caller must already hold managedRightPids_.mutex, as removeRightForPid
// does.
bool QELExecutionController::rightIsUsedForMoreThanOneProcess(const std::string& right) const {
  std::size_t holders = 0;
  // Each contains result adds 0 or 1, so holders ends as the number of processes that have the
  // right.
  for (const auto& [pid, rights] : managedRightPids_.value) holders += rights.contains(right);
  return holders > 1;
}

// A manager given in the options wins over the service container. The result may be null, which
// removeRightForPid allows for.
std::shared_ptr<QELAuthorizationDBManager> QELExecutionController::rightsManager() const {
  if (options_.rights) return options_.rights;
  return ServiceContainer::getService<QELAuthorizationDBManager>();
}

}  // namespace qel
