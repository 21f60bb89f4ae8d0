/*
 * Decides whether a launch with a message action is already settled and, if not, queues a window
 * for it. The event is filled in first, then passes through the approval, sign-in and
 * cached-answer checks that the action's type calls for; a settled or failed outcome ends the work
 * there. What remains is denied at once or stays held, and the event goes to the notification
 * queue. Launches share one table of targets, keyed by file path and guarded by its own mutex,
 * which lives in the execution controller.
 */
#include "extension/actions/DisplayAdvancedMessageContractApplier.h"

#include <array>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "base/config/settings/TimingSettings.h"
#include "enforcement/execution/ActionUtilities.h"
#include "enforcement/execution/QELExecutionController.h"
#include "enforcement/execution/approvals/ApprovalsWebClient.h"
#include "enforcement/execution/notification/QELNotificationQueue.h"
#include "enforcement/policy/actions/DisplayAdvancedMessageContract.h"
#include "enforcement/policy/config/QELCurrentConfig.h"
#include "enforcement/policy/evaluation/QELPolicyEvaluationResult.h"
#include "enforcement/policy/helpers/QELHelperMethods.h"
#include "enforcement/policy/policies/ApplicationControlPolicyContract.h"
#include "enforcement/policy/records/LaunchFacts.h"
#include "enforcement/policy/records/QELProcInfo.h"
#include "enforcement/policy/records/SyntheticProcessIds.h"
#include "enforcement/policy/services/ServiceContainer.h"
#include "enforcement/policy/xpc/QELNotifierXPC.h"
#include "extension/actions/AdvancedMessageText.h"
#include "platform/process/ControllingTerminal.h"

namespace qel {
namespace {

using Settled = DisplayAdvancedMessageContractApplier::Settled;

// Ends with the arrow, so the first service name can be appended to it directly.
constexpr std::string_view kSystemSettingsPrefix = "com.apple.systempreferences -> ";

// Settings service chains whose launches never get a window: the network and Wi-Fi panes. An
// entry ending in " -> " matches every chain that starts with it.
constexpr std::array<std::string_view, 5> kFilteredServicePaths{
    "com.apple.systempreferences -> com.apple.NetworkExtensionSettingsUI.NESettingsUIExtension",
    "com.apple.systempreferences -> com.apple.Network-Settings.extension -> "
    "com.apple.NetworkExtensionSettingsUI.NESettingsUIExtension",
    "com.apple.systempreferences -> com.apple.Network-Settings.extension -> "
    "com.apple.wifi-settings-extension",
    "com.apple.systempreferences -> com.apple.Network-Settings.extension -> "
    "com.apple.wifi-settings-extension -> ",
    "com.apple.systempreferences -> com.apple.wifi-settings-extension -> ",
};

// How long a launch waits for the user application's answer about the user's sign-in
// ("authenticationStatusTimeout" in the timing settings).
constexpr std::chrono::seconds kAuthenticationStatusWait{5};

std::string yesNo(bool value) { return value ? "YES" : "NO"; }

// The pid that a target made for an approved sudo command of this parent carries.
std::optional<std::int64_t> sudoKeyFor(const QELStoredEvent& event) {
  // A parent pid that is missing, zero, negative or at least kRealProcessIdLimit gives no key.
  // Such an event can match a target only by its own pid.
  if (!event.parentPid || *event.parentPid <= 0 || *event.parentPid >= kRealProcessIdLimit)
    return std::nullopt;
  return sudoSubprocessPid(static_cast<std::int32_t>(*event.parentPid));
}

// Sets the flag together with the response because applyActionToProcess may have cleared it
// earlier for a waiting message. With the response alone, the launch would stay held although its
// answer is known.
void answerNow(QELPolicyEvaluationResult& result, std::int32_t response) {
  result.setResponseToKernel(response);
  result.canSendResponseToKernel = true;
}

}  // namespace

void DisplayAdvancedMessageContractApplier::applyActionToProcess(
    const XmlBasedContract& contract, const ApplicationControlPolicyContract& policy,
    QELProcInfo& process, QELPolicyEvaluationResult& result) const {
  // The pointer form of the cast gives null for another contract type, so such a contract leaves
  // the result untouched instead of throwing.
  const auto* action = dynamic_cast<const DisplayAdvancedMessageContract*>(&contract);
  if (!action) return;
  const auto queue = ServiceContainer::getServiceWithKey<QELNotificationQueue,
                                                         QELNotificationQueue::kCopyHelperKey>();
  if (!queue) {
    log_.error("QELNotificationQueue service not found in container.");
    return;
  }
  log_.debug("applyActionToProcess - process {}", process.description());
  const auto path = process.fileInfo ? process.fileInfo->path() : std::string();
  // Tested before the event or the result is changed, so a filtered settings service keeps
  // whatever answer the evaluation had already given it.
  if (isUnsuitableProcessForMessageAction(process)) {
    log_.info("Skipping appying message action to the process '{}', pid = {}", path, process.pid);
    return;
  }

  auto event = ActionUtilities::storedEventWithProcInfo(process);
  event.title = action->title;
  event.showMessage = true;
  // The policy this evaluation applied the shared action for; the action itself is never
  // written, so launches evaluated at once under different policies keep their own ids.
  std::string policyId = policy.ItemId;
  if (policyId.empty()) {
    log_.error("Policy id is not set for advanced message.");
    policyId = std::string(kUnsetPolicyId);
  }
  event.policyId = policyId;
  // The hold is placed before the settling checks because they may lift it through answerNow.
  // Placed after them, it would hold a launch again that the cache check had just denied while
  // still asking for a window.
  if (action->shouldWaitOnMessagePrompt()) {
    result.canSendResponseToKernel = false;
    event.kernelResponseDependsOnMessage = true;
  }
  if (action->shouldShowJustificationBox()) {
    event.agentId = QELCurrentConfig::sharedConfig().snapshot()->values.machineId;
    event.justificationRequired = true;
  }

  // Both settled and failed end the processing without a window; only notSettled lets the launch
  // go on to the next step.
  const auto stopOn = [&](Settled settled) {
    if (settled == Settled::failed)
      log_.error("Error processing advanced message action cache for '{}'.", path);
    return settled != Settled::notSettled;
  };
  if (action->isApprovalRequestMessage()) {
    event.approvalTypeId = action->approvalTypeId;
    log_.debug("Preparing to check if '{}' is already approved...", path);
    // An exception from the server check is logged and then treated like notSettled, so the launch
    // goes on to the steps below.
    try {
      if (stopOn(checkApprovalForEvent(event, result))) return;
    } catch (const std::exception& error) {
      log_.error("Fatal exception while checking for existing approval request. {}", error.what());
    }
  }
  if (action->isAuthenticationRequestMessage()) {
    const auto& configuration = action->authenticatorConfiguration;
    log_.debug("Authentication request message with client id = {}, authority URL = {}",
               configuration ? configuration->clientId.value_or("(null)") : "(null)",
               configuration ? configuration->authorityURL.value_or("(null)") : "(null)");
    event.authenticatorConfiguration = configuration;
    log_.debug("Preparing to check if '{}' is already authenticated...", path);
    if (stopOn(checkAuthenticationForEvent(event, result))) return;
  }
  if (action->isWarningMessage() || action->isJustificationMessage() ||
      action->isJustificationNoContinueMessage() || action->offlineApprovalFallbackAllowed) {
    if (stopOn(processAdvancedMessageActionCacheForEvent(event, result))) return;
  }

  // The answer goes out without waiting for the window, so the event must no longer claim that the
  // kernel response depends on it. The window then only informs the user. A program that is not an
  // app bundle also gets the notice on its terminal.
  if (action->shouldDenyAppImmediately()) {
    answerNow(result, QELPolicyEvaluationResult::kDeny);
    event.kernelResponseDependsOnMessage = false;
    if (!event.isAppBundle()) platform::ControllingTerminal::write(process.pid, kTerminalNotice);
  }
  event.message = AdvancedMessageText::finalMessage(action->message.value_or(""), process);
  ActionUtilities::applyDefaultStyleToHTMLMessageIfNeeded(event);
  if (action->offlineApprovalFallbackAllowed) event.offlineApprovalFallbackAllowed = true;
  // A copy, because the event itself is still needed for the queue. It is stored before the sweep
  // test below, so a launch whose window is suppressed still reports its event in the result.
  if (action->shouldDenyAppImmediately()) result.storedEvent = event;

  if (action->shouldDenyAppImmediately() && suppressedForBrowserExtensionSweep(process)) {
    log_.info("Suppressing deny message window for Safari extension denied during the sweep: '{}'.",
              path);
    return;
  }
  // A reference into the event, so it may be used only until the event is moved into the queue.
  const auto& configuration = event.authenticatorConfiguration;
  log_.debug("Adding display advanced message event to queue: {}{}", event.description(),
             configuration ? " (MFA client id = " + configuration->clientId.value_or("(null)") + ")"
                           : std::string());
  // A launch held for its user's answer is kept until then for a notifier of that user that has
  // not linked yet.
  std::optional<QELNotificationQueue::HeldLaunch> held;
  // The facts count only when their pid is this process's, so a deadline noted for another launch
  // is not applied here. Without a deadline, or when the answer does not depend on the message,
  // held stays empty and the event is queued without it.
  const auto* facts = LaunchFacts::current();
  if (event.kernelResponseDependsOnMessage == true && facts && facts->pid == process.pid &&
      facts->answerBy)
    held = QELNotificationQueue::HeldLaunch{process.uid, *facts->answerBy};
  queue->addEvent(std::move(event), "", "", 0, held);
}

bool DisplayAdvancedMessageContractApplier::suppressedForBrowserExtensionSweep(
    QELProcInfo& process) const {
  const auto controller = ServiceContainer::getService<QELExecutionController>();
  // Without a controller the window is not suppressed, so the user is still told about the deny.
  return controller && controller->shouldSuppressMessageForSafariExtensionProcess(process);
}

std::optional<std::string> DisplayAdvancedMessageContractApplier::calculateServiceExecutionPath(
    QELProcInfo& process) const {
  if (!process.fileInfo || !process.fileInfo->bundlePath()) return std::nullopt;
  const auto controller = ServiceContainer::getService<QELExecutionController>();
  if (!controller) {
    log_.error("QELExecutionController service not found in container.");
    return std::nullopt;
  }
  auto& tracker = controller->systemSettingsTracker();
  const auto identifier = process.fileInfo->bundleIdentifier();
  // The chain is looked up only for bundles the tracker lists as settings services. Any other
  // process gets no path, and isUnsuitableProcessForMessageAction then lets its message through.
  if (!identifier || !tracker.systemSettingsServices().contains(*identifier)) return std::nullopt;
  const auto chain = tracker.serviceChainForPid(process.pid);
  if (!chain || chain->empty()) return std::nullopt;
  std::string path(kSystemSettingsPrefix);
  // The separator goes before each name except the first, since the prefix already ends with one.
  for (std::size_t i = 0; i < chain->size(); ++i) path += (i ? " -> " : "") + (*chain)[i].name();
  return path;
}

bool DisplayAdvancedMessageContractApplier::isUnsuitableProcessForMessageAction(
    QELProcInfo& process) const {
  const auto path = calculateServiceExecutionPath(process);
  if (!path) return false;
  log_.info("System Settings service execution path = {}", *path);
  for (const auto entry : kFilteredServicePaths) {
    // An entry without a trailing arrow must equal the whole chain. One with it needs at least one
    // more service behind the arrow, because the arrow itself is part of the comparison. This is
    // why the Wi-Fi extension under Network-Settings is listed in both forms.
    const bool matches =
        *path == entry || (entry.ends_with(" -> ") && std::string_view(*path).starts_with(entry));
    if (!matches) continue;
    log_.debug("Service execution path is filtered = {}", entry);
    return true;
  }
  return false;
}

// Asks the approval server first and falls back on the target table. Without an approval, an app
// bundle goes straight on to its window, while another program may still be settled by the cached
// answer. With an approval, an app bundle is allowed here; for another program the approval is
// written into the table and the cache check gives the answer.
Settled DisplayAdvancedMessageContractApplier::checkApprovalForEvent(
    QELStoredEvent& event, QELPolicyEvaluationResult& result) const {
  const auto controller = ServiceContainer::getService<QELExecutionController>();
  if (!controller) {
    log_.error("QELExecutionController service not found in container.");
    return Settled::settled;
  }
  const auto path = event.filePath.value_or("");
  // Blocking server calls: no lock is held here.
  const auto client = controller->approvalsClient();
  const auto answer = client->isAlreadyApproved(event);
  if (const auto& error = answer.errorMessage())
    log_.debug("Failed to determine if '{}' is already approved - {}", path, *error);
  log_.debug("Approval request response = {}", answer.approvalStatus());
  const auto operation = event.operation.value_or(0);
  if (answer.approvalStatus() != ApprovalRequestResponse::kApproved) {
    log_.debug("appBundle = {}; operation = {}", yesNo(event.isAppBundle()), operation);
    if (event.isAppBundle()) return Settled::notSettled;
    log_.debug("Processing non-app bundle '{}'.", path);
    return processAdvancedMessageActionCacheForEvent(event, result);
  }
  log_.debug("File '{}' is approved to run.", path);
  const auto id = answer.approvalRequestId().value_or("");
  // An approval counts only once the client has consumed it. If that fails, the launch is treated
  // as not settled and its window follows.
  if (!client->consumeApproval(id, event)) {
    log_.debug("Denying '{}', failed to consume approval for '{}'.", path, id);
    return Settled::notSettled;
  }
  log_.debug("appBundle = {}; operation = {}", yesNo(event.isAppBundle()), operation);
  auto& targets = controller->advancedMessageActionTargets();
  if (event.isAppBundle()) {
    log_.debug("Dealing with app bundle only '{}'.", path);
    answerNow(result, QELPolicyEvaluationResult::kAllow);
    // The server's approval has settled this launch, so a target left by an earlier one is dropped
    // and cannot influence the next.
    std::lock_guard lock(targets.mutex);
    targets.value.erase(path);
    return Settled::settled;
  }
  {
    // The enclosing block releases this lock before processAdvancedMessageActionCacheForEvent
    // locks the same mutex on this thread.
    std::lock_guard lock(targets.mutex);
    const auto pid = event.pid.value_or(0);
    // Indexing inserts an empty pointer for a new path, so one null test covers both a new path
    // and an entry without a target.
    auto& target = targets.value[path];
    if (target) {
      log_.debug("Found target for path {} (pid {}), marking as seen and approved", path,
                 target->pid);
      // The target keeps its old pid. If this event has another pid, the cache check finds the
      // target seen and approved, lets the launch through and binds it to the new pid.
      target->seen = true;
      target->approved = true;
    } else {
      const bool futureSudo = ActionUtilities::isFutureSudoSubprocess(event);
      log_.debug("Creating target for path {} (pid {}), {}", path, pid,
                 futureSudo ? "approved" : "seen and approved");
      // The target gets this event's pid and an approval, so the cache check that follows matches
      // it and allows the launch. For a future sudo command, seen stays false: a later launch
      // passes by the same pid or by the sudo key of its parent, but an unrelated pid for that
      // path is denied.
      target = std::make_shared<QELAdvancedMessageActionTarget>(QELAdvancedMessageActionTarget{
          pid, !futureSudo, true, std::chrono::system_clock::now() + std::chrono::seconds(30)});
    }
  }
  return processAdvancedMessageActionCacheForEvent(event, result);
}

// Turns the asynchronous sign-in query into a blocking call with a time limit. Only a success
// status allows the launch; a timeout or another status returns notSettled, which leads on to the
// sign-in window.
Settled DisplayAdvancedMessageContractApplier::checkAuthenticationForEvent(
    QELStoredEvent& event, QELPolicyEvaluationResult& result) const {
  const auto controller = ServiceContainer::getService<QELExecutionController>();
  if (!controller) {
    log_.error("QELExecutionController service not found in container.");
    return Settled::failed;
  }
  const auto& configuration = event.authenticatorConfiguration;
  log_.debug("Checking auth status, clientId = {}, authorityURL = {}",
             configuration ? configuration->clientId.value_or("(null)") : "(null)",
             configuration ? configuration->authorityURL.value_or("(null)") : "(null)");
  // The reply may come after the wait gave up: it only ever touches this shared state.
  struct Reply {
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<std::int64_t> status;
  };
  const auto reply = std::make_shared<Reply>();
  controller->authenticationStatusForStoredEvent(event, [reply, log = log_](std::int64_t status) {
    log.debug("Received reply with status = {}", status);
    std::lock_guard lock(reply->mutex);
    reply->status = status;
    reply->arrived.notify_all();
  });
  const auto wait =
      zv::TimingSettings::seconds("authenticationStatusTimeout", kAuthenticationStatusWait);
  // Locked only after the request was made, so a callback that runs at once on this thread can
  // take the mutex itself.
  std::unique_lock lock(reply->mutex);
  // The predicate is checked before waiting, so a reply that has already arrived is not missed,
  // and a spurious wake-up does not end the wait.
  if (!reply->arrived.wait_for(lock, wait, [&] { return reply->status.has_value(); })) {
    log_.error("Notifier connection timed out waiting for checkAuthenticationStatus");
    return Settled::notSettled;
  }
  if (*reply->status != QELNotifierXPC::kAuthenticationSucceeded) return Settled::notSettled;
  log_.debug("Found valid access token allowing '{}' to run.", event.filePath.value_or(""));
  answerNow(result, QELPolicyEvaluationResult::kAllow);
  return Settled::settled;
}

// Applies the answer remembered for a path. An unknown path gets a target and returns notSettled.
// The same pid, or a sudo key match, is allowed if approved and denied otherwise. Another pid is
// allowed once if the target is seen and approved, and denied otherwise. A deny also returns
// notSettled, so the caller goes on to queue the window that can bring a new answer.
Settled DisplayAdvancedMessageContractApplier::processAdvancedMessageActionCacheForEvent(
    QELStoredEvent& event, QELPolicyEvaluationResult& result) const {
  const auto controller = ServiceContainer::getService<QELExecutionController>();
  if (!controller) {
    log_.error("QELExecutionController service not found in container.");
    return Settled::failed;
  }
  const auto path = event.filePath.value_or("");
  const auto pid = event.pid.value_or(0);
  auto& targets = controller->advancedMessageActionTargets();
  std::lock_guard lock(targets.mutex);
  const auto found = targets.value.find(path);
  if (found == targets.value.end() || !found->second) {
    log_.debug("Adding '{}' (pid={}) to action targets.", path, pid);
    targets.value[path] =
        std::make_shared<QELAdvancedMessageActionTarget>(QELAdvancedMessageActionTarget{pid});
    return Settled::notSettled;
  }
  auto& target = *found->second;
  log_.debug("Comparing target pid '{}' to event pid '{}'...", target.pid, pid);
  const auto sudoKey = sudoKeyFor(event);
  // A command approved at the sudo prompt later runs under its own pid, so its target is
  // recognised through the key derived from the parent pid.
  const bool bySudoKey = sudoKey && target.pid == *sudoKey;
  if (target.pid == pid || bySudoKey) {
    if (target.approved) {
      if (bySudoKey)
        log_.debug(
            "Allowing event path '{}' because it was previously approved in response to a sudo "
            "request.",
            path);
      else
        log_.debug(
            "Allowing target pid '{}' because it matches the event pid '{}' and we've "
            "approved it.",
            target.pid, pid);
      answerNow(result, QELPolicyEvaluationResult::kAllow);
      event.showMessage = false;
      // In these cases the target serves one launch and is removed. Otherwise it stays, and a
      // further event with the same pid is allowed again. The target reference may dangle after
      // the erase, so it must not be used below it.
      if (event.isAppBundle() || event.isFileCopyInstallOperation() ||
          event.isInstallHelperOperation() || bySudoKey) {
        log_.debug("Removing target for event path '{}'", path);
        targets.value.erase(found);
      }
      return Settled::settled;
    }
    if (bySudoKey)
      log_.debug(
          "Denying event path '{}' because it was not previously approved in response to a sudo "
          "request.",
          path);
    else
      log_.debug(
          "Denying target pid '{}' because it matches the event pid '{}' and we've not "
          "approved it.",
          target.pid, pid);
    answerNow(result, QELPolicyEvaluationResult::kDeny);
    // Marks the target as seen, so that an approval given later can let a launch under a new pid
    // through.
    target.seen = true;
    return Settled::notSettled;
  }
  if (!(target.seen && target.approved)) {
    log_.debug("Denying event pid '{}' because we haven't previously seen and approved it.", pid);
    // The target moves to the new pid and loses any earlier approval, so the new launch needs an
    // answer of its own.
    target.pid = pid;
    target.seen = true;
    target.approved = false;
    answerNow(result, QELPolicyEvaluationResult::kDeny);
    return Settled::notSettled;
  }
  // Approved and seen: this one launch under a new pid goes through, and binds the target.
  target.seen = false;
  // Suppose a target is seen and approved for pid 500 and pid 612 starts. It is allowed, and the
  // target becomes 612 with seen false. If pid 700 comes next, the test above fails: it is denied,
  // and the target becomes 700, seen but not approved. An app bundle's target is erased below
  // instead, so its next launch starts as an unknown path.
  target.pid = pid;
  log_.debug("Allowing event pid '{}' because we've seen and approved it.", pid);
  answerNow(result, QELPolicyEvaluationResult::kAllow);
  if (event.isAppBundle() ||
      (QELHelperMethods::daemonHandlesInstallerPackages() && event.isInstallHelperOperation()))
    targets.value.erase(found);
  return Settled::settled;
}

}  // namespace qel
