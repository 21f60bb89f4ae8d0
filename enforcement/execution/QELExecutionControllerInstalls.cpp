// The installer package flows of the execution controller: packages installed through the
// user application's install helper, opened by the Installer, or installed by the command-line
// installer, each evaluated as a process started by a known parent, and the pending installs
// they leave for the plug-in's later questions and the user's answers.
#include <charconv>
#include <filesystem>

#include "enforcement/execution/EvaluationOutcome.h"
#include "enforcement/execution/QELExecutionController.h"
#include "enforcement/execution/notification/QELNotificationQueue.h"
#include "enforcement/policy/helpers/QELHelperMethods.h"
#include "enforcement/policy/records/QELEventProvider.h"
#include "enforcement/policy/records/QELProcInfo.h"
#include "enforcement/policy/records/QELUserInfo.h"
#include "enforcement/policy/records/SyntheticProcessIds.h"
#include "platform/root/SystemRoot.h"

namespace qel {
namespace {

// Covers three outcomes: a package that could not be evaluated, policies that apply without an
// allow-package-installation action, and a pending install whose approval does not lead to
// elevation.
constexpr std::int64_t kNoAnswer = -1;

std::string eventIndex(const QELStoredEvent& event) {
  return event.idx ? std::to_string(*event.idx) : std::string("(none)");
}

std::string responseText(const QELStoredEvent& event) {
  return event.response ? std::to_string(*event.response) : std::string("(none)");
}

// The installing user's primary group: a package record has no process of its own to read it
// from, and without a group the evaluator takes the install for a system process that
// ordinary policies never apply to. None (0) for a user without an account.
gid_t primaryGroupOf(uid_t uid) {
  const auto entry = QELUserInfo::passwordEntry(uid);
  return entry && entry->primaryGroupId ? *entry->primaryGroupId : 0;
}

// Matches on the action's item id and skips entries without an action. A single matching entry is
// enough, wherever it stands in the list.
bool holdsAllowPackageInstallation(const QELPolicyEvaluationResult& result) {
  for (const auto& entry : result.getActions())
    if (entry.action &&
        entry.action->ItemId == QELExecutionController::kAllowPackageInstallationItemId)
      return true;
  return false;
}

}  // namespace

// Turns an evaluation into an event response, and the order of the tests matters. Without applied
// policies nothing else in the result is consulted, and an outright denial is reported before the
// question of whether the result may be sent at all, so a denied package is never left waiting.
// Only a result that is neither denied nor withheld can elevate the install.
std::int64_t QELExecutionController::packageResponse(const QELPolicyEvaluationResult& result,
                                                     bool commandLine) {
  if (!result.didPoliciesApply) return EventResponse::noPolicies;
  if (result.getKernelResponse() == QELPolicyEvaluationResult::kDeny) return EventResponse::denied;
  // A result that still needs something from the user cannot be answered now. The helper flows can
  // wait, so they get kernelStillEvaluating and finish through completeInstallHelper; the command
  // line has no such second round, so the same result becomes denied there.
  if (!result.canSendResponseToKernel)
    return commandLine ? EventResponse::denied : EventResponse::kernelStillEvaluating;
  if (holdsAllowPackageInstallation(result)) return EventResponse::installWillBeElevated;
  return kNoAnswer;
}

// The package as a process started by the parent program; without that program on this
// machine the package is still evaluated, under the parent's synthetic pid alone.
std::shared_ptr<QELProcInfo> QELExecutionController::processWithParent(
    std::int32_t pid, const std::string& package, std::int32_t parentsParent,
    std::string_view parentPath) {
  // Builds the chain from the top down: parentsParent, then the parent program under the synthetic
  // pid, then the package under pid. The parent path goes through SystemRoot first, while the
  // package path is used as given.
  const auto parent =
      QELProcInfo::initWithProcessId(kInstallRequestParentProcessId, parentsParent,
                                     platform::SystemRoot::resolve(parentPath).string());
  if (parent) return QELProcInfo::initWithProcessIdAndParent(pid, parent, package);
  log_.debug("No parent program at {}; evaluating {} without it.", parentPath, package);
  return QELProcInfo::initWithProcessId(pid, kInstallRequestParentProcessId, package);
}

// Describes the package as a child of the install helper, whose own parent is pid 1. An event
// without a pid is evaluated under pid 0 and one without a path under an empty path. Returns null
// when no process record can be made.
std::shared_ptr<QELProcInfo> QELExecutionController::installHelperProcess(
    const QELStoredEvent& event) {
  auto process = processWithParent(static_cast<std::int32_t>(event.pid.value_or(0)),
                                   event.filePath.value_or(""), 1, kInstallHelperPath);
  if (!process) return nullptr;
  if (event.vnode_id) process->vnode_id = *event.vnode_id;
  // Only a whole number is a user id: text that is none must not pass for root.
  if (event.executingUser) {
    const auto& text = *event.executingUser;
    std::uint32_t uid = 0;
    // The whole text must be consumed. "501" gives uid 501; "501x" stops before the end, "-1" is
    // not accepted for an unsigned type and "4294967296" is out of range, so these three are
    // logged and leave the process's uid and gid as they were created.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), uid);
    if (error == std::errc() && end == text.data() + text.size() && !text.empty()) {
      process->uid = uid;
      process->gid = primaryGroupOf(uid);
    } else if (!text.empty()) {
      log_.error("Executing user '{}' of event {} is no user id.", text, eventIndex(event));
    }
  }
  return process;
}

// Evaluates the package of an install-helper or Installer event and writes the answer into
// it; -1 when the package could not be evaluated, so that whoever waits gets an answer.
std::shared_ptr<QELProcInfo> QELExecutionController::decidePackage(QELStoredEvent& event,
                                                                   const char* flow) {
  const auto path = event.filePath.value_or("");
  try {
    auto process = installHelperProcess(event);
    if (!process) {
      log_.error("Invalid process info for {} file {}.", flow, path);
      event.response = kNoAnswer;
      return nullptr;
    }
    std::shared_ptr<const QELPolicyEvaluationResult> result = internalEvaluatePolicies(process);
    // Must come before the result is dereferenced for packageResponse below.
    if (evaluationFailed(result.get())) {
      log_.error("Policy evaluation failed for {} file {}.", flow, path);
      event.response = kNoAnswer;
      return nullptr;
    }
    // The response goes into the event before the event is added to the pending installs, because
    // the table receives a copy and would otherwise hold the event without its response.
    event.response = packageResponse(*result, false);
    // Only these two responses need a later step: a withheld one waits for the user's answer, an
    // elevated one for the installation itself. The others are final and leave no pending entry.
    if (event.response == EventResponse::kernelStillEvaluating ||
        event.response == EventResponse::installWillBeElevated)
      addPendingInstallWithStoredEvent(event, process, result);
    // A process is returned for every completed evaluation, including a denial, so a caller that
    // cares about the outcome must also look at the event's response.
    return process;
  } catch (const std::exception& error) {
    log_.error("Critical exception evaluating policies for {} file {}: {}", flow, path,
               error.what());
    // The exception ends here, so both flows can go on to use the event with a response set.
    event.response = kNoAnswer;
    return nullptr;
  }
}

// Takes the event by value because decidePackage writes the response into it, and that same copy
// is then sent back.
void QELExecutionController::evaluatePoliciesForInstallHelper(QELStoredEvent event) {
  const auto process = decidePackage(event, "install helper");
  // A withheld answer leaves the package as a candidate for the plug-in's later question.
  if (process && event.kernelStillEvaluating()) {
    // The candidate keeps what evaluatePoliciesForCommandlineInstaller needs to rebuild the
    // process: the source path, both pids, and the user and group.
    auto candidate = std::make_shared<QELCandidate>();
    candidate->type = QELCandidate::kTypePackage;
    candidate->source = event.filePath.value_or("");
    candidate->name = std::filesystem::path(candidate->source).filename().string();
    candidate->pid = process->pid;
    candidate->ppid = process->ppid;
    candidate->uid = process->uid;
    candidate->gid = process->gid;
    candidate->vnodeId = process->vnode_id;
    candidate->processName = process->parentName();
    queueCandidate(std::move(candidate));
  }
  // Reached on every path, so the helper also hears about a failed evaluation (-1) and about a
  // withheld answer, which completeInstallHelper follows up with a second callback.
  callbackHelper(event);
}

// Leaves the answer in the caller's event. Unlike the install helper flow it queues no candidate
// and sends no callback, though decidePackage may still add a pending install.
void QELExecutionController::evaluatePoliciesForInstallerPackage(QELStoredEvent& event) {
  decidePackage(event, "installer package");
}

// Finds the candidate recorded under this pid and evaluates its package as a child of the
// command-line installer. Returns notEvaluated when there is no candidate, no process record or no
// usable evaluation.
std::int32_t QELExecutionController::evaluatePoliciesForCommandlineInstaller(std::int32_t pid) {
  std::shared_ptr<QELCandidate> candidate;
  std::string name;
  {
    // The lock covers only the search. The copied shared pointer keeps the candidate alive
    // afterwards, so policies are evaluated without blocking other users of the table.
    std::lock_guard lock(candidates_.mutex);
    for (const auto& [candidateName, held] : candidates_.value) {
      log_.debug("Comparing installer pid '{}'->'{}'...", pid, held->pid);
      if (held->pid != pid) continue;
      log_.debug("Found matching installer pid '{}'='{}' for '{}'.", pid, held->pid, candidateName);
      candidate = held;
      name = candidateName;
      break;
    }
  }
  if (!candidate) {
    log_.error("No matching candidate for application pid '{}'.", pid);
    return EventResponse::notEvaluated;
  }
  try {
    // The candidate's ppid becomes the parent of the command-line installer, which in turn is the
    // parent of the package.
    auto process = processWithParent(candidate->pid, candidate->source, candidate->ppid,
                                     kCommandLineInstallerPath);
    if (!process) {
      log_.error("Invalid process info for candidate '{}'.", name);
      return EventResponse::notEvaluated;
    }
    // processWithParent sets no user or group, so both are carried over from the candidate before
    // the evaluation reads them.
    process->uid = candidate->uid;
    process->gid = candidate->gid;
    const auto result = internalEvaluatePolicies(process);
    if (evaluationFailed(result.get())) {
      log_.error("Policy evaluation failed for command line installer pid {}.", pid);
      return EventResponse::notEvaluated;
    }
    const auto response = packageResponse(*result, true);
    if (response == EventResponse::denied && !result->canSendResponseToKernel)
      log_.error("Denying '{}' installation because it requires an advanced message action.",
                 candidate->source);
    log_.info(
        "Evaluated policies for command line installer with response = {}. Returning "
        "ResponseNoPolicies instead to avoid issues with MDM.",
        response);
    // The computed response reaches only the log. Every completed evaluation returns noPolicies, a
    // denied one included, while notEvaluated is kept for evaluations that could not be completed.
    return EventResponse::noPolicies;
  } catch (const std::exception& error) {
    log_.error("Critical exception evaluating policies for commandline installer file {}: {}", pid,
               error.what());
    return EventResponse::notEvaluated;
  }
}

// Applies the user's answer to the pending install it belongs to. The entry must match in both
// event index and file path; without a match nothing is changed and no callback is sent.
void QELExecutionController::completeInstallHelper(const QELStoredEvent& event) {
  if (pendingInstalls_.empty()) {
    log_.error("No pending install to complete.");
    return;
  }
  log_.debug("Checking pending installs for event idx = {}", eventIndex(event));
  // Walked as a copy: the callbacks below must not run under the table's lock.
  std::optional<QELEventResult> match;
  for (auto& entry : pendingInstalls_.snapshot()) {
    log_.debug("Comparing pending installs event indexes: e = {}, event = {}",
               eventIndex(*entry.event), eventIndex(event));
    if (entry.event->idx != event.idx) continue;
    log_.debug("Comparing pending installs file paths: e = {}, event = {}",
               entry.event->filePath.value_or(""), event.filePath.value_or(""));
    // The same index with another path means the answer is for a different file than the one
    // evaluated, so it must not release this install. The search goes on with the remaining
    // entries.
    if (entry.event->filePath != event.filePath) {
      log_.error("File paths changed, can't complete install.");
      continue;
    }
    // Moving out of the entry is fine because the loop walks its own snapshot.
    match = std::move(entry);
    break;
  }
  if (!match) return;
  // From here on, pending is the event that was evaluated and event is the answer to it. The
  // response is worked out on pending, and pending is what the callback sends.
  auto& pending = *match->event;
  const auto path = pending.filePath.value_or("");
  const auto approvalType = pending.approvalTypeId.value_or("");
  // An elevated install that the user application completes itself stays pending, and one that
  // this service completes has its approval consumed when the package is opened instead.
  bool elevated = false;
  bool consumeApproval = true;
  bool removeEntry = true;
  // Three cases follow. Denied or not elevated: the approval may be consumed and the entry is
  // removed. Elevated and completed by this service: the approval is kept and the entry is
  // removed. Elevated and completed by the user application: the approval may be consumed and the
  // entry stays.
  if (event.isDenied()) {
    log_.info("Pending install {} for '{}' denied.", eventIndex(event),
              event.filePath.value_or(""));
    pending.response = EventResponse::denied;
  } else {
    log_.info("Pending install for '{}' not denied.", event.filePath.value_or(""));
    // Uses the evaluation stored with the pending install; policies are not evaluated again for
    // the answer.
    elevated = match->result && holdsAllowPackageInstallation(*match->result);
    if (elevated)
      log_.debug("installAction is not nil");
    else
      log_.debug("installAction is nil");
    pending.response = elevated ? EventResponse::installWillBeElevated : kNoAnswer;
  }
  if (!elevated) {
    log_.debug("Completing install helper for {} with response '{}' - '{}'.", path,
               responseText(pending), approvalType);
  } else if (QELHelperMethods::daemonHandlesInstallerPackages()) {
    log_.debug("Deferring consumeApprovalForEvent: for {} (response: {}, approvalTypeId: {})", path,
               responseText(pending), approvalType);
    consumeApproval = false;
  } else {
    log_.debug("Completing elevated install helper for {} with response '{}' - approvalTypeId: {}",
               path, responseText(pending), approvalType);
    removeEntry = false;
  }
  // The approval this service asked for, never the one the answer names.
  if (consumeApproval && !approvalType.empty() && event.response == EventResponse::noPolicies &&
      !consumeApprovalForEvent(pending))
    pending.response = EventResponse::denied;
  // True after a denied answer and also after an approval that could not be consumed just above,
  // so both end with the same call to removeRightForPid. The pid is that of the evaluated process,
  // or 0 without process information.
  if (pending.isDenied()) {
    const auto pid = match->procInfo ? match->procInfo->pid : 0;
    log_.info("Pending install for '{}:{} ({})' was denied.", path, pid, event.pid.value_or(0));
    removeRightForPid(pid);
  }
  // Done after the approval step, which may have turned an elevated response into a denial, and
  // before the callback, so the kept entry already holds the final response when the user
  // application is told.
  if (!removeEntry) pendingInstalls_.setResponse(*match, pending.response.value_or(kNoAnswer));
  log_.debug("Getting ready to call completeInstallHelper callbackHelper for {}",
             eventIndex(pending));
  callbackHelper(pending);
  if (removeEntry) {
    log_.debug("Removing pending install for {}", path);
    pendingInstalls_.remove(*match);
  }
}

// Hands the answer to two receivers, the user application's notifier and the event provider. They
// are independent: without a notifier the loss is logged and the event provider is still told.
void QELExecutionController::callbackHelper(const QELStoredEvent& event) {
  log_.debug("Sending notification for event {} with response {}", eventIndex(event),
             responseText(event));
  if (helperNotifierQueue_)
    helperNotifierQueue_->callHelperCallback(event);
  else
    log_.error("No user application notifier: the answer for event {} is lost.", eventIndex(event));
  if (eventProvider_) eventProvider_->completeInstallHelper(event);
}

// Goes to the user application's notifier alone; the event provider is not informed, unlike in
// callbackHelper.
void QELExecutionController::sendInstallerPackageStoredEvent(const QELStoredEvent& event) {
  log_.debug("Sending notification for installer package event {} with response {}",
             eventIndex(event), responseText(event));
  if (helperNotifierQueue_)
    helperNotifierQueue_->callInstallPackage(event);
  else
    log_.error("No user application notifier: the package of event {} is not handed over.",
               eventIndex(event));
}

// Returns the name under which the first candidate with this pid is held, or nothing if there is
// none. The name is copied out while the lock is held, so it stays valid whatever happens to the
// table later.
std::optional<std::string> QELExecutionController::evaluateInstallerPid(std::int32_t pid) {
  log_.debug("Evaluate installer pid request for {}", pid);
  std::lock_guard lock(candidates_.mutex);
  for (const auto& [name, candidate] : candidates_.value) {
    log_.debug("Comparing installer pid '{}'->'{}'...", pid, candidate->pid);
    if (candidate->pid != pid) continue;
    log_.debug("Found matching installer pid '{}'='{}' for '{}'.", pid, candidate->pid, name);
    return name;
  }
  return std::nullopt;
}

// Only the existence of an entry decides the result; its event and response are read just for the
// log.
bool QELExecutionController::packageIsPendingInstall(const std::string& packageName,
                                                     std::int32_t pid) {
  log_.debug("Checking if package '{}' is a pending install...", packageName);
  const auto found = pendingInstalls_.findElevated(packageName, pid);
  if (!found) return false;
  log_.debug("Found pending install event {} response={}", eventIndex(*found->event),
             responseText(*found->event));
  return true;
}

void QELExecutionController::clearPendingInstallsForPid(std::int32_t pid) {
  // A count of zero is normal and is not logged.
  if (const auto cleared = pendingInstalls_.clearElevated(pid))
    log_.debug("Clearing {} pending installs for the Installer with pid = {}", cleared, pid);
}

// Stores its own copy of the event, so later changes to the caller's event do not reach the entry.
// The process and the result are kept because completeInstallHelper needs the pid and the actions
// once the answer arrives.
void QELExecutionController::addPendingInstallWithStoredEvent(
    const QELStoredEvent& event, std::shared_ptr<QELProcInfo> process,
    std::shared_ptr<const QELPolicyEvaluationResult> result) {
  log_.debug("Adding event[{}] path={} response={} to pending installs", eventIndex(event),
             event.filePath.value_or(""), responseText(event));
  pendingInstalls_.add(
      {std::make_shared<QELStoredEvent>(event), std::move(process), std::move(result)});
}

}  // namespace qel
