// The copy-install candidates of the execution controller: application bundles copied or moved
// into the applications folder and installer packages opened by an installer, recorded by the
// file-event clients and evaluated when the authorization plug-in asks about them by name.
#include <filesystem>
#include <string>
#include <vector>

#include "base/contracts/model/ContractValues.h"
#include "enforcement/execution/EvaluationOutcome.h"
#include "enforcement/execution/QELAuthorizationDBManager.h"
#include "enforcement/execution/QELExecutionController.h"
#include "enforcement/execution/notification/QELNotificationQueue.h"
#include "enforcement/policy/helpers/ProcessList.h"
#include "enforcement/policy/records/QELFileInfo.h"
#include "enforcement/policy/records/QELProcInfo.h"

namespace qel {
namespace {

// The processes that may take over an application candidate another process recorded: the
// Finder's helpers, under their full and their truncated names.
bool isCopyHelperProcess(const std::string& name) {
  // The match is exact and case-sensitive. The truncated form is the first 16 characters of
  // "DesktopServicesHelper", the length macOS keeps for a short process name, so the same helper
  // is recognised whichever way its name was read.
  return name == "DesktopServicesHelper" || name == "DesktopServicesH" || name == "lsd";
}

// The name the plug-in shows, as candidate names are compared: lower case, ".app" added unless
// it already names an application or a package.
std::string candidateFileName(const std::string& applicationName) {
  // Lowering first makes the extension test ignore case: "Tool.PKG" becomes "tool.pkg" and stays
  // so, "Notes" becomes "notes.app". A dot inside a version does not count as an extension here:
  // "Foo 2.1" has the extension ".1" and becomes "foo 2.1.app".
  auto name = zv::unicodeLowercase(applicationName);
  const auto extension = std::filesystem::path(name).extension().string();
  if (extension != ".app" && extension != ".pkg") name += ".app";
  return name;
}

// Returned for a package that policies let through without the elevating action; candidateResponse
// leaves no pending install behind for it.
constexpr std::int64_t kPackageNotElevated = -1;

bool holdsAction(const QELPolicyEvaluationResult& result, std::string_view itemId) {
  return result.getActionById(std::string(itemId)) != nullptr;
}

}  // namespace

void QELExecutionController::queueCandidate(std::shared_ptr<QELCandidate> candidate) {
  if (!candidate) return;
  std::lock_guard lock(candidates_.mutex);
  // Indexing creates an empty slot for a new name, so the null test below covers a name not seen
  // before. The reference is used for the replacements further down and is valid only while the
  // lock is held.
  auto& slot = candidates_.value[candidate->name];
  if (!slot) {
    log_.debug("Queueing candidate for process {} ({}) - {} (not found).", candidate->processName,
               candidate->pid, candidate->name);
    slot = std::move(candidate);
    return;
  }
  log_.debug("Candidate for process {} ({}) - {} already exists.", candidate->processName,
             candidate->pid, candidate->name);
  // The same process reporting the item again: its newer record wins, whatever the type, before
  // the stricter rules for a change of pid are reached.
  if (slot->pid == candidate->pid) {
    log_.debug("Queueing candidate for process {} ({}) - {}.", candidate->processName,
               candidate->pid, candidate->name);
    slot = std::move(candidate);
    return;
  }
  log_.debug("Candidate's pids don't match ({}) - ({}).", slot->pid, candidate->pid);
  // The type tested is the incoming candidate's. A package reported by another pid is dropped here
  // and the held record stays; moving a package to a new pid is done in place by
  // recordInstallerPackageCandidate.
  if (candidate->type == QELCandidate::kTypePackage) {
    log_.debug("### queueCandidate type = QELCandidateTypePackage");
    return;
  }
  // Looked up only after the cheaper cases have failed, since without a supplied function it means
  // a search for the process by name.
  if (candidate->pid == finderProcessId()) {
    log_.debug("Queueing updated candidate for process ({}) ({}) ({}).", candidate->processName,
               candidate->pid, candidate->source);
    slot = std::move(candidate);
    return;
  }
  log_.debug("Candidate's process is not Finder. Updating...");
  // The helpers run under pids of their own, so they are told by process name where the Finder is
  // told by pid.
  if (isCopyHelperProcess(candidate->processName)) {
    log_.debug("Updating copy candidate for process ({}) ({}) ({}).", candidate->processName,
               candidate->pid, candidate->source);
    slot = std::move(candidate);
    return;
  }
  // The held candidate stays and the new one is discarded. The caller gets no sign of it but this
  // log line.
  log_.error("Candidate did not originate from a supported process; Process is '{}'",
             candidate->processName);
}

std::shared_ptr<QELCandidate> QELExecutionController::candidateWithName(const std::string& name) {
  log_.debug("Searching candidates for {}", name);
  std::lock_guard lock(candidates_.mutex);
  // Compares the name stored in each candidate, not the map key, and passes over empty slots.
  for (const auto& [key, candidate] : candidates_.value) {
    if (!candidate || candidate->name != name) continue;
    log_.debug("Found matching candidate for '{}'.", name);
    // This is the live object, not a copy: recordInstallerPackageCandidate may change its pid
    // later under the lock, which the caller no longer holds.
    return candidate;
  }
  return nullptr;
}

void QELExecutionController::answerPlugin(const QELStoredEvent& event) {
  if (authPluginNotifierQueue_)
    authPluginNotifierQueue_->callHelperCallback(event);
  else
    log_.error("No authorization plug-in notifier: the answer for {} is lost.",
               event.filePath.value_or("(none)"));
}

// Turns an evaluation into the plug-in's answer, testing in a fixed order: no policy (16), answer
// held back (2), denied (32), then by type. Both the record and the result must be non-null. Only
// a package answered 2 or 8 gets as far as the pending install at the end.
std::int64_t QELExecutionController::candidateResponse(
    const QELCandidate& candidate, const std::shared_ptr<QELProcInfo>& record,
    const std::shared_ptr<const QELPolicyEvaluationResult>& result, const QELStoredEvent& event) {
  const auto& process = *record;
  const auto path = process.fileInfo ? process.fileInfo->path() : candidate.source;
  const bool package = candidate.type == QELCandidate::kTypePackage;
  if (!result->didPoliciesApply) {
    log_.debug("No policies apply for candidate {} ({}) ({}).", process.parentName(), process.pid,
               path);
    return EventResponse::noPolicies;
  }
  std::int64_t response = 0;
  // Tested before the denial, so a result that holds its answer back gives 2 even if its kernel
  // response is a denial. There is no return here because a package must still be recorded as
  // pending below.
  if (!result->canSendResponseToKernel) {
    log_.debug("An action has requested that we not send a response for candidate {} ({}) ({}).",
               process.parentName(), process.pid, path);
    response = EventResponse::kernelStillEvaluating;
    if (package)
      log_.debug("### evaluateAppCandidate for QELCandidateTypePackage - !canSendResponseToKernel");
  } else if (result->getKernelResponse() == QELPolicyEvaluationResult::kDeny) {
    log_.debug("Policy immediately denies candidate {} ({}) ({}).", process.parentName(),
               process.pid, path);
    return EventResponse::denied;
  } else if (!package) {
    // Not being denied is not enough for a copy: without the copy action among the result's
    // actions the answer is 4, with it 256.
    if (!holdsAction(*result, kAllowCopyToApplicationsItemId))
      return EventResponse::installNotElevated;
    log_.debug("No policy actions block application candidate {} ({}) ({}).", process.parentName(),
               process.pid, path);
    return EventResponse::allowCopy;
  } else {
    log_.debug("### evaluateAppCandidate for QELCandidateTypePackage - canSendResponseToKernel");
    response = holdsAction(*result, kAllowPackageInstallationItemId)
                   ? EventResponse::installWillBeElevated
                   : kPackageNotElevated;
    log_.debug("### evaluateAppCandidate for QELCandidateTypePackage - event.response = {}",
               response);
    // A package answered -1 leaves here; one answered 8 goes on to be recorded.
    if (response != EventResponse::installWillBeElevated) return response;
  }
  if (package) {
    // The caller's event is const and gets its response only after this method returns, so the
    // pending install takes a copy that already carries it.
    auto pending = event;
    pending.response = response;
    addPendingInstallWithStoredEvent(pending, record, result);
  }
  return response;
}

// Looks the candidate up under the lock, then evaluates and answers with the lock released, so a
// slow evaluation does not block other users of the table. Each exit goes through answerPlugin,
// because the plug-in is waiting.
void QELExecutionController::evaluateAppCandidate(const std::string& applicationName) {
  std::shared_ptr<QELCandidate> candidate;
  std::string key;
  {
    std::lock_guard lock(candidates_.mutex);
    log_.debug("Evaluating candidate '{}' in {} candidates.", applicationName,
               candidates_.value.size());
    const auto wanted = candidateFileName(applicationName);
    for (const auto& [name, held] : candidates_.value) {
      if (!held) continue;
      log_.debug("Comparing filename {} and appFileName {}", held->name, wanted);
      // Both sides are lower case here. Keys keep their case, so "Notes.app" and "notes.app" can
      // both be held; the first in key order, "Notes.app", is taken.
      if (zv::unicodeLowercase(held->name) != wanted) continue;
      log_.debug("Found matching candidate; key = {}, object = {}", name, held->description());
      // A copy, so that a pid change made by another thread during the evaluation cannot alter
      // what is being evaluated. The original key is kept beside it because the lowered name would
      // not find the entry again.
      candidate = std::make_shared<QELCandidate>(*held);
      key = name;
      break;
    }
  }
  QELStoredEvent event;
  if (!candidate) {
    log_.error("No matching candidate for application {}.", applicationName);
    event.response = EventResponse::notEvaluated;
    answerPlugin(event);
    return;
  }
  event.filePath = applicationName;
  event.pid = candidate->pid;
  event.executingUser = std::to_string(candidate->uid);
  try {
    auto process = QELProcInfo::initWithCandidate(*candidate);
    if (!process) {
      log_.error("Invalid process info for candidate '{}'.", applicationName);
      event.response = EventResponse::notEvaluated;
      answerPlugin(event);
      return;
    }
    // The evaluation may replace the record behind this pointer, so candidateResponse must be
    // given the pointer as it stands afterwards.
    std::shared_ptr<const QELPolicyEvaluationResult> result = internalEvaluatePolicies(process);
    if (evaluationFailed(result.get())) {
      // The plug-in waits for an answer: it falls back to its own credential window.
      log_.error("Policy evaluation failed for candidate '{}'.", applicationName);
      event.response = EventResponse::notEvaluated;
      answerPlugin(event);
      return;
    }
    event.response = candidateResponse(*candidate, process, result, event);
  } catch (const std::exception& error) {
    log_.error("Critical exception evaluating policies for candidate '{}': {}", applicationName,
               error.what());
    event.response = EventResponse::notEvaluated;
    answerPlugin(event);
    return;
  }
  // An answer of 2 keeps the candidate for completeCopyInstallFor to find and remove. The exits
  // with 128 above return before this point and leave the candidate in the table.
  if (event.response != EventResponse::kernelStillEvaluating) {
    log_.debug("Removing candidate for key = {}", key);
    std::lock_guard lock(candidates_.mutex);
    // Erased by key because the lock was released in between and an iterator could have gone
    // stale; erasing a key that has already gone does nothing.
    candidates_.value.erase(key);
  }
  answerPlugin(event);
}

void QELExecutionController::completeCopyInstallFor(QELStoredEvent event) {
  log_.debug("Completing install for '{}' with response '{}'.", event.filePath.value_or(""),
             event.response ? std::to_string(*event.response) : std::string("(none)"));
  // Matched under the lock; the approval's server calls and the answer run outside it, so that
  // package opens and file events never wait on the server.
  std::optional<std::string> key;
  {
    std::lock_guard lock(candidates_.mutex);
    for (const auto& [name, candidate] : candidates_.value) {
      if (!candidate) continue;
      const auto file = QELFileInfo::initWithPath(candidate->source);
      // The table is keyed by file name but this event names a bundle, so the bundle name is taken
      // from each candidate's source path. A source that yields no file information is passed
      // over.
      if (!file || !*file || (*file)->bundleName() != event.filePath) continue;
      log_.debug("Found matching candidate; key = {}, object = {}", name, candidate->description());
      key = name;
      break;
    }
  }
  // The order of the tests matters: the approval is used up only when the event has an approval
  // type and its answer is 256, so a refusal does not spend it. If it cannot be consumed, 256
  // becomes 32.
  if (event.approvalTypeId && !event.approvalTypeId->empty() &&
      event.response == EventResponse::allowCopy && !consumeApprovalForEvent(event))
    event.response = EventResponse::denied;
  // Sent whether or not a candidate matched; only the removal below depends on the match.
  answerPlugin(event);
  if (key) {
    log_.debug("Removing candidate for key = {}", *key);
    std::lock_guard lock(candidates_.mutex);
    candidates_.value.erase(*key);
  }
}

void QELExecutionController::showNotificationForMovingMultipleApps() {
  if (helperNotifierQueue_) helperNotifierQueue_->showNotificationForMovingMultipleApps();
}

std::int32_t QELExecutionController::recordInstallerPackageCandidate(const QELCandidate& opened,
                                                                     bool stillEvaluating,
                                                                     std::string_view eventName) {
  std::shared_ptr<QELCandidate> recorded;
  std::int32_t holder = opened.pid;
  {
    std::lock_guard lock(candidates_.mutex);
    const auto found = candidates_.value.find(opened.name);
    // Another process now has the package open: the held record is kept and only its pid moves.
    // With pid 410 held and 522 opening, it becomes 522, no new record is made, and the right goes
    // to 522.
    if (found != candidates_.value.end() && found->second && found->second->pid != opened.pid) {
      log_.debug("{} existing candidate found: pid didn't match event; updating to {}", eventName,
                 opened.pid);
      found->second->pid = opened.pid;
    } else {
      if (found != candidates_.value.end() && found->second)
        log_.info(
            "{} existing candidate found (pid = {}, stillEvaluating = {}); recording new "
            "candidate anyway",
            eventName, opened.pid, stillEvaluating ? 1 : 0);
      else
        log_.debug("{} existing candidate not found; recording new candidate", eventName);
      recorded = std::make_shared<QELCandidate>(opened);
      recorded->type = QELCandidate::kTypePackage;
      // Nobody holds it until the evaluation has an answer.
      if (stillEvaluating) recorded->pid = 0;
      // Read back from the record, since it may just have been set to 0; the right and the return
      // value must follow the recorded pid, not the opener's.
      holder = recorded->pid;
    }
  }
  // The rights table and the candidates each take their own lock: none is held across both.
  log_.debug("{}: adding {} right for pid {}, target {}", eventName,
             QELAuthorizationDBManager::kLegacyInstallRight, holder, opened.source);
  addRight(std::string(QELAuthorizationDBManager::kLegacyInstallRight), holder);
  // Empty when a held candidate was merely updated. The lock was released since the lookup, so
  // another thread may have filled the name meanwhile; queueCandidate then applies its own
  // replacement rules.
  if (recorded) {
    log_.debug("{}: adding candidate {} - {} to candidates.", eventName, recorded->description(),
               recorded->processName);
    queueCandidate(std::move(recorded));
  }
  return holder;
}

std::vector<std::string> QELExecutionController::dropCandidatesForPackage(
    const std::string& packagePath) {
  // Keys are gathered first and erased in a second pass, because erasing inside the loop would
  // invalidate its iterator. The match is on the exact source path, so several candidates can go
  // at once, and an empty list means none matched.
  std::vector<std::string> dropped;
  std::lock_guard lock(candidates_.mutex);
  for (const auto& [key, candidate] : candidates_.value) {
    if (!candidate || candidate->source != packagePath) continue;
    log_.debug("Removing candidate '{}' on install package completion.", key);
    dropped.push_back(key);
  }
  for (const auto& key : dropped) candidates_.value.erase(key);
  return dropped;
}

std::int32_t QELExecutionController::finderProcessId() const {
  // queueCandidate calls this with the candidates' lock held, so a supplied function that blocks
  // would stall everyone waiting for that table.
  return options_.finderProcessId ? options_.finderProcessId() : processIdForProcessName("Finder");
}

}  // namespace qel
