#pragma once

#include <memory>
#include <mutex>

#include "enforcement/policy/config/PolicySnapshot.h"
#include "enforcement/policy/evaluation/LaunchPolicyIndex.h"
#include "enforcement/policy/evaluation/QELPolicyEvaluationResult.h"
#include "platform/log/Logger.h"

namespace qel {

class QELCurrentConfig;
class QELProcInfo;

// Decides which application-control policies apply to one process and collects what they
// want done. One evaluation reads one snapshot of the configuration (reloads meanwhile do not
// disturb it) and walks its ordered policies in up to four passes: the process in stage 1,
// its parent in stage 1, the process in stage 2, its parent in stage 2, stopping after the
// first pass in which a policy that applied ends processing. Own passes take a policy's
// actions and record its feedback event; parent passes take only its child actions.
//
// Processes whose executable the configuration policy excludes, and pid 1, are never
// evaluated. An exception from a filter (a security rating answer that ends processing) stops
// the evaluation and gives no result. Account facts are looked up once per evaluation.
// Policies whose first test a key of the launch rules out (its folder or file name, hash,
// account, …) are not asked (LaunchPolicyIndex); the others are walked in order as described.
// Evaluations may run on many threads at once.
class QELPolicyEvaluator {
 public:
  explicit QELPolicyEvaluator(QELCurrentConfig& config);

  // A new result, or nullptr when an exception stopped the evaluation. A launch whose file or
  // name left a filter without an answer within the decision's bounds (DecisionRefusal: a
  // pattern out of time, a digest too large or too slow to make) gets a result that denies it.
  // `recordsEvents`: the policies' feedback events are recorded (not when only asking which
  // policies a name would meet).
  std::unique_ptr<QELPolicyEvaluationResult> evaluatePoliciesForProc(
      QELProcInfo& process, bool recordsEvents = true) const;

  bool shouldIgnoreProcess(QELProcInfo& process, const PolicySnapshot& snapshot) const;

  // The snapshot the next evaluations would read.
  std::shared_ptr<const PolicySnapshot> snapshot() const;
  // Whether an evaluation over `snapshot` may wait on something outside this process: a rating
  // filter asks the server, and a just-in-time request's event asks the just-in-time service.
  static bool mayWait(const PolicySnapshot& snapshot);

  // While it lives, every evaluation on this thread reads `snapshot` (a decision that checked
  // what a snapshot may make it wait for keeps to that snapshot); nothing: the current one.
  class SnapshotPin {
   public:
    explicit SnapshotPin(std::shared_ptr<const PolicySnapshot> snapshot);
    ~SnapshotPin();
    SnapshotPin(const SnapshotPin&) = delete;
    SnapshotPin& operator=(const SnapshotPin&) = delete;

   private:
    std::shared_ptr<const PolicySnapshot> previous_;
  };

 private:
  // True when a policy that applied ends processing.
  bool shouldContinueProcessingPoliciesForProcess(QELProcInfo& process,
                                                  QELPolicyEvaluationResult& result,
                                                  const PolicySnapshot& snapshot,
                                                  const LaunchPolicyIndex& index, bool forParent,
                                                  bool stage2, bool recordsEvents) const;
  void addActionsToResult(QELPolicyEvaluationResult& result,
                          const std::shared_ptr<const ApplicationControlPolicyContract>& policy,
                          bool forChild) const;
  // The evaluation itself; a DecisionRefusal from a filter ends it.
  std::unique_ptr<QELPolicyEvaluationResult> evaluateWithinBounds(QELProcInfo& process,
                                                                  bool recordsEvents) const;
  void addEventForPolicy(const ApplicationControlPolicyContract& policy, QELProcInfo& process,
                         const PolicySnapshot& snapshot) const;
  void handleJITAdminPolicyEvents(QELProcInfo& process, const PolicySnapshot& snapshot) const;

  // The index of the snapshot last evaluated, built again when another is.
  std::shared_ptr<const LaunchPolicyIndex> indexFor(
      const std::shared_ptr<const PolicySnapshot>& snapshot) const;

  QELCurrentConfig& config_;
  platform::Logger log_;
  mutable std::mutex indexMutex_;
  mutable std::weak_ptr<const PolicySnapshot> indexedSnapshot_;
  mutable std::shared_ptr<const LaunchPolicyIndex> index_;
};

}  // namespace qel
