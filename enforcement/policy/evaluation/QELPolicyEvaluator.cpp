/*
 * Evaluates one process against one configuration snapshot and gathers the outcome in a result.
 * evaluatePoliciesForProc wraps evaluateWithinBounds and turns a DecisionRefusal into a deny; the
 * inner method filters out ignored processes, records the just-in-time event, then runs the passes
 * over the policies that the index proposes. Matching policies hand their actions to the result
 * through the registered appliers, and their events go to the event controller. The snapshot may
 * be pinned per thread, while the cached index is shared by all threads under a mutex.
 */
#include "enforcement/policy/evaluation/QELPolicyEvaluator.h"

#include <fmt/ranges.h>

#include <exception>
#include <utility>

#include "enforcement/policy/config/QELCurrentConfig.h"
#include "enforcement/policy/contracts/FilterMatchingLogic.h"
#include "enforcement/policy/filters/FilterFacts.h"
#include "enforcement/policy/filters/SecurityRatingFilterContract.h"
#include "enforcement/policy/log/LogMessage.h"
#include "enforcement/policy/log/QelLogCategories.h"
#include "enforcement/policy/records/DecisionRefusal.h"
#include "enforcement/policy/records/QELProcInfo.h"
#include "enforcement/policy/services/EvaluationServices.h"
#include "enforcement/policy/services/ServiceContainer.h"

namespace qel {
namespace {

// Per thread, so a pin made for one decision cannot change what evaluations on other threads read.
// Null means no pin.
thread_local std::shared_ptr<const PolicySnapshot> pinnedSnapshot;

const std::string& executablePath(const QELProcInfo& process) {
  static const std::string none;
  return process.fileInfo ? process.fileInfo->path() : none;
}

bool isExcluded(const std::string& path, const std::string& exclusion) {
  // A file without a name here (see QELFileInfo::initWithOpenFile) is under no path.
  if (path.empty()) return false;
  if (exclusion.starts_with('(') && FilterMatchingLogic::doesRegexString(exclusion, path))
    return true;
  if (path == exclusion) return true;
  if (exclusion.ends_with('/') && path.starts_with(exclusion)) return true;
  if (exclusion.ends_with("/*") &&
      path.starts_with(std::string_view(exclusion).substr(0, exclusion.size() - 1)))
    return true;
  // A bare folder must be followed by a slash in the path: "/opt/tools" covers "/opt/tools/a",
  // while "/opt/tools2" has a "2" at that position and is not covered. The size test comes first
  // so that the index stays within the path.
  return path.size() > exclusion.size() && path.starts_with(exclusion) &&
         path[exclusion.size()] == '/';
}

}  // namespace

QELPolicyEvaluator::QELPolicyEvaluator(QELCurrentConfig& config)
    : config_(config), log_(qelLogger(LogCategory::policyEvaluator)) {}

// Remembers the pin it replaces, so pins can nest. They must end in reverse order and on the
// thread that made them, because the destructor writes the remembered value back into that
// thread's variable.
QELPolicyEvaluator::SnapshotPin::SnapshotPin(std::shared_ptr<const PolicySnapshot> snapshot)
    : previous_(std::exchange(pinnedSnapshot, std::move(snapshot))) {}

QELPolicyEvaluator::SnapshotPin::~SnapshotPin() { pinnedSnapshot = std::move(previous_); }

std::shared_ptr<const PolicySnapshot> QELPolicyEvaluator::snapshot() const {
  return pinnedSnapshot ? pinnedSnapshot : config_.snapshot();
}

// The second condition mirrors the guard at the top of handleJITAdminPolicyEvents; change both
// together, or a caller could be told that an evaluation does not wait when it does.
bool QELPolicyEvaluator::mayWait(const PolicySnapshot& snapshot) {
  return SecurityRatingFilterContract::anyLoaded() ||
         (snapshot.sendPolicyEventForJITAdminRequest() && snapshot.jitAdminPolicy);
}

// Without a configuration policy only pid 1 is ignored. A process without file information has an
// empty path and so matches no exclusion.
bool QELPolicyEvaluator::shouldIgnoreProcess(QELProcInfo& process,
                                             const PolicySnapshot& snapshot) const {
  if (process.pid == 1) return true;
  if (!snapshot.configPolicy) return false;
  const auto& exclusions = snapshot.configPolicy->pathExclusions;
  log_.debug("Path Exclusions: {}", fmt::join(exclusions, ", "));
  const auto path = executablePath(process);
  for (const auto& exclusion : exclusions)
    if (isExcluded(path, exclusion)) return true;
  return false;
}

std::unique_ptr<QELPolicyEvaluationResult> QELPolicyEvaluator::evaluatePoliciesForProc(
    QELProcInfo& process, bool recordsEvents) const {
  try {
    return evaluateWithinBounds(process, recordsEvents);
  } catch (const DecisionRefusal& refusal) {
    // What the launch brought made the decision refuse it: no policy's answer was reached, and
    // a deny must not become an allow that way.
    log_.error("Denying process {} ({}): {}", process.pid, executablePath(process), refusal.what());
    // Starts from a new result, so actions gathered before the refusal are dropped and only the
    // deny remains. The status code stays at kStatusEvaluated, so wasSuccessful() is true for this
    // deny.
    auto result = std::make_unique<QELPolicyEvaluationResult>();
    result->setResponseToKernel(QELPolicyEvaluationResult::kDeny);
    return result;
  }
}

std::unique_ptr<QELPolicyEvaluationResult> QELPolicyEvaluator::evaluateWithinBounds(
    QELProcInfo& process, bool recordsEvents) const {
  auto result = std::make_unique<QELPolicyEvaluationResult>();
  // Taken once and passed on, so that the exclusions, the index and the policies all come from the
  // same configuration even if a reload happens during the walk.
  const auto snapshot = this->snapshot();
  const FilterFacts::Scope facts(snapshot);
  if (shouldIgnoreProcess(process, *snapshot)) {
    log_.info("Ignoring process {} ({})", process.pid, executablePath(process));
    result->statusCode = QELPolicyEvaluationResult::kStatusIgnored;
    return result;
  }
  try {
    // Runs after the exclusion test and before the policy check: an ignored process records no
    // such event, but a snapshot without policies still can.
    if (recordsEvents) handleJITAdminPolicyEvents(process, *snapshot);
    if (!snapshot->hasPolicies()) {
      log_.error("No application policies detected, allowing process {}", process.pid);
      // The response is left at kNoPolicy; callers tell this case from a walk without matches by
      // the status code.
      result->statusCode = QELPolicyEvaluationResult::kStatusNoPolicies;
      return result;
    }
    struct Pass {
      bool forParent;
      bool stage2;
    };
    // Listed in the order of the pass numbers 1 to 4 that AppliedPolicy reports. Reordering the
    // entries changes which policy's actions come first and which passes an ending policy cuts
    // off.
    static constexpr Pass kPasses[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    const auto index = indexFor(snapshot);
    for (const auto& pass : kPasses) {
      if (pass.forParent)
        log_.debug("Beginning stage {} processing for process {} via process {}",
                   pass.stage2 ? 2 : 1, process.pid, process.ppid);
      else
        log_.debug("Beginning stage {} processing for process {}", pass.stage2 ? 2 : 1,
                   process.pid);
      if (shouldContinueProcessingPoliciesForProcess(process, *result, *snapshot, *index,
                                                     pass.forParent, pass.stage2, recordsEvents)) {
        log_.debug("Policy match stops policy processing");
        break;
      }
    }
  } catch (const DecisionRefusal&) {
    // Must stay ahead of the general handler, so that a refusal reaches evaluatePoliciesForProc
    // and becomes a deny instead of a null result.
    throw;
  } catch (const std::exception& error) {
    result->statusCode = QELPolicyEvaluationResult::kStatusException;
    log_.error("Exception while evaluating policies for process {} (stops processing): {}",
               process.pid, error.what());
    return nullptr;
  }
  return result;
}

bool QELPolicyEvaluator::shouldContinueProcessingPoliciesForProcess(
    QELProcInfo& process, QELPolicyEvaluationResult& result, const PolicySnapshot& snapshot,
    const LaunchPolicyIndex& index, bool forParent, bool stage2, bool recordsEvents) const {
  const auto controller = ServiceContainer::getService<IExecutionControllerService>();
  if (!controller) {
    log_.fault("QELExecutionController service not found in container.");
    return false;
  }
  // Declared outside the branch because subject refers to the parent record for the rest of the
  // pass.
  std::shared_ptr<QELProcInfo> parent;
  if (forParent) {
    parent = process.getParentProcInfo();
    if (!parent) {
      log_.debug("Skipping stage, no parent process info for process id {}, ppid {}", process.pid,
                 process.ppid);
      return false;
    }
  }
  QELProcInfo& subject = parent ? *parent : process;
  // For example, the parent pass of stage 2 gives 3 + 1 = 4.
  const int passNumber = (stage2 ? 3 : 1) + (forParent ? 1 : 0);
  // Asked once per pass, not per policy.
  std::optional<bool> nonInteractiveTarget;

  // Policies that cannot apply to the subject's file are left out by the index, unless the
  // lines of policies that do not apply are being written.
  // Whether lines are written is asked once per pass: most policies do not apply, and each
  // would ask again.
  const bool debugLines = log_.isEnabled(platform::LogLevel::Debug);
  const bool traceSkipped = XmlBasedContract::traceLog().isEnabled(platform::LogLevel::Debug);
  const bool everyPolicy =
      !subject.fileInfo || debugLines || traceSkipped || logMessageEnabled(kLogTrace);
  // A process that is not interactive skips the policies for interactive processes, unless it
  // is set-uid root or an advanced message's target: the walk then leaves them out at once.
  bool allProcessesOnly = false;
  if (!everyPolicy && index.hasInteractiveOnly(stage2) && !subject.isInteractiveProcess() &&
      !subject.fileInfo->isSetuidRoot()) {
    // The answer is kept in the optional, so the loop below does not ask the controller again in
    // this pass.
    nonInteractiveTarget = controller->isAdvancedMessageActionTarget(executablePath(subject));
    allProcessesOnly = !*nonInteractiveTarget;
  }
  auto walk =
      everyPolicy ? index.walkAll(stage2) : index.walk(stage2, *subject.fileInfo, allProcessesOnly);
  while (const auto position = walk.next()) {
    // Positions are only meaningful for the list the index was built from, which is why indexFor
    // must be given this same snapshot.
    const auto& policy = snapshot.sortedApplicablePolicies[*position];
    // Still needed with the index: walkAll does not take the interactive restriction, and a
    // set-uid root program or message target walks with those policies included.
    if (policy->AppliesToAllProcesses == 0 && !subject.isInteractiveProcess() &&
        !(subject.fileInfo && subject.fileInfo->isSetuidRoot())) {
      if (!nonInteractiveTarget)
        nonInteractiveTarget = controller->isAdvancedMessageActionTarget(executablePath(subject));
      if (!*nonInteractiveTarget) {
        if (debugLines)
          log_.debug(
              "Policy does not apply to process {} via non-interactive process {} ({}) -- {} ({})",
              process.pid, subject.pid, executablePath(subject), policy->Name.value_or(""),
              policy->ItemId);
        continue;
      }
    }
    // The walk's own check comes first, and a policy it turns down is never asked for its filters.
    // doesPolicyApply receives the launched process together with forParent, not the subject.
    if (!walk.admits(subject) || !policy->doesPolicyApply(process, forParent, traceSkipped))
      continue;

    result.didPoliciesApply = true;
    result.addAppliedPolicy(passNumber, policy);
    log_.info("Policy {} ({}) with priority {} applies to process {} ({}) via process {} ({})",
              policy->Name.value_or(""), policy->ItemId, policy->Priority, process.pid,
              executablePath(process), subject.pid, executablePath(subject));
    if (forParent) {
      // Child actions are added before the end flag is read, so a policy that ends child
      // processing still contributes its own.
      if (policy->hasChildActions()) addActionsToResult(result, policy, true);
      if (policy->EndsProcessingChild != 0) {
        log_.debug("Policy {} ends child processing for process {} via process {}", policy->ItemId,
                   process.pid, subject.pid);
        return true;
      }
      continue;
    }
    // The event is recorded before the end flag is looked at, so the policy that stops the walk is
    // recorded too.
    if (policy->SendActionEvent != 0 && recordsEvents)
      addEventForPolicy(*policy, process, snapshot);
    if (policy->hasActions()) addActionsToResult(result, policy, false);
    if (policy->EndsProcessing != 0) {
      log_.debug("Policy {} ends processing for process {} via process {}", policy->ItemId,
                 process.pid, subject.pid);
      return true;
    }
  }
  return false;
}

std::shared_ptr<const LaunchPolicyIndex> QELPolicyEvaluator::indexFor(
    const std::shared_ptr<const PolicySnapshot>& snapshot) const {
  // Held while building as well, so threads that meet a new snapshot together build its index
  // once. Only one index is kept: evaluations alternating between a pinned and a current snapshot
  // rebuild it at each switch.
  std::lock_guard lock(indexMutex_);
  // The weak reference keeps the snapshot's control block, so another snapshot can never be
  // taken for it.
  const bool same = !indexedSnapshot_.owner_before(snapshot) &&
                    !snapshot.owner_before(indexedSnapshot_) && !indexedSnapshot_.expired();
  if (!index_ || !same) {
    index_ = std::make_shared<const LaunchPolicyIndex>(snapshot->sortedApplicablePolicies);
    indexedSnapshot_ = snapshot;
  }
  // The caller gets shared ownership, so its walk can finish on this index after another thread
  // has replaced it.
  return index_;
}

// Looks up an applier by the action's dynamic type and keeps the action if the applier can apply
// it now or has work to do after approval; other actions are logged and left out.
void QELPolicyEvaluator::addActionsToResult(
    QELPolicyEvaluationResult& result,
    const std::shared_ptr<const ApplicationControlPolicyContract>& policy, bool forChild) const {
  const auto& actions = forChild ? policy->ChildApplicationActions : policy->ApplicationActions;
  std::vector<QELPolicyEvaluationResult::Action> kept;
  for (const auto& action : actions) {
    const auto applier = ServiceContainer::getServiceTypeWithKey<IActionApplier>(
        IActionApplier::kServiceTypeKey, typeid(*action));
    if (applier && applier->canApply()) {
      // Runs before the result checks for duplicates, so it is called even for an action whose id
      // an earlier policy already holds.
      if (applier->hasBeforeApply()) applier->beforeApply(*action, *policy);
      kept.push_back({action, policy});
    } else if (applier && applier->hasAfterApproval()) {
      kept.push_back({action, policy});
    } else {
      log_.error("Unknown type for action {} ({})", action->Name.value_or(""), action->ItemId);
    }
  }
  if (!kept.empty()) result.addActions(kept);
}

void QELPolicyEvaluator::addEventForPolicy(const ApplicationControlPolicyContract& policy,
                                           QELProcInfo& process,
                                           const PolicySnapshot& snapshot) const {
  const auto events = ServiceContainer::getService<IEventControllerService>();
  if (!events) {
    log_.error("No event controller records the event of policy {}", policy.ItemId);
    return;
  }
  // Stays empty when there is no file information or no digests are returned; the event is
  // recorded either way.
  std::map<std::string, std::string> hashes;
  // A refusal is caught here because, further up, it would turn the whole launch into a deny.
  // Other exceptions still leave this method and end the evaluation without a result.
  try {
    if (process.fileInfo)
      hashes = process.fileInfo->hashesWithAlgorithmIds(snapshot.values.inventoryHashAlgorithmIds)
                   .value_or(std::map<std::string, std::string>{});
  } catch (const DecisionRefusal& refusal) {
    // The record's digests only describe the launch: it is recorded without them.
    log_.error("The event of policy {} is recorded without digests: {}", policy.ItemId,
               refusal.what());
  }
  events->addFeedbackEventForPolicy(policy.ItemId, hashes, executablePath(process),
                                    process.getUserSid().value_or(""), process.getCommandline());
}

// Records an event for the snapshot's just-in-time policy when the launching user has an active
// approval. It does not touch the result, and the policy's filters are not asked.
void QELPolicyEvaluator::handleJITAdminPolicyEvents(QELProcInfo& process,
                                                    const PolicySnapshot& snapshot) const {
  if (!snapshot.sendPolicyEventForJITAdminRequest() || !snapshot.jitAdminPolicy) return;
  const auto manager = ServiceContainer::getService<IJITManagerService>();
  const auto userName = FilterFacts::userNameForUid(process.uid);
  if (!manager || !userName) return;
  // The membership answer is a set of flags, so the approval bit is tested with a mask and other
  // bits may be set beside it.
  if ((manager->adminGroupMembershipForUser(*userName) & IJITManagerService::kActiveApproval) == 0)
    return;
  log_.debug("Sending a JIT Admin Policy Event for process {} {}", process.pid,
             process.fileInfo ? process.fileInfo->filename() : std::string());
  addEventForPolicy(*snapshot.jitAdminPolicy, process, snapshot);
}

}  // namespace qel
