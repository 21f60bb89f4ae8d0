#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "enforcement/policy/contracts/ContractTypeDescriptor.h"
#include "enforcement/policy/policies/ApplicationControlPolicyContract.h"
#include "enforcement/policy/records/QELStoredEvent.h"

namespace qel {

// The outcome of one evaluation: the response for the kernel (a deny, once set, stays), the
// actions of the policies that applied, each with the policy it came from, in the order they
// were added (the first policy to add an action id owns it), and the policies that applied in
// each pass. The execution controller applies the actions and may change the response and the
// flags afterwards; one evaluation at a time uses a result.
class QELPolicyEvaluationResult {
 public:
  static constexpr std::int32_t kAllow = 20;
  static constexpr std::int32_t kDeny = 21;
  static constexpr std::int32_t kNoPolicy = 22;

  static constexpr std::int64_t kStatusEvaluated = 0;
  static constexpr std::int64_t kStatusNoPolicies = 1;
  static constexpr std::int64_t kStatusException = 2;
  static constexpr std::int64_t kStatusIgnored = 3;

  using PolicyPtr = std::shared_ptr<const ApplicationControlPolicyContract>;
  struct Action {
    ContractPtr action;
    PolicyPtr policy;
  };
  // A policy that applied, and in which pass (1 own stage 1, 2 parent stage 1, 3 own stage 2,
  // 4 parent stage 2).
  struct AppliedPolicy {
    int pass = 0;
    PolicyPtr policy;
  };

  bool wasSuccessful() const { return statusCode == kStatusEvaluated; }
  std::int32_t getKernelResponse() const { return kernelResponse_; }
  // Values outside 20 to 22, and any change away from a deny, are refused with an error line.
  void setResponseToKernel(std::int32_t response);

  bool hasActions() const { return !actions_.empty(); }
  // Actions whose id the result already holds keep their first policy.
  void addActions(const std::vector<Action>& actions);
  const std::vector<Action>& getActions() const { return actions_; }
  const Action* getActionById(const std::string& itemId) const;

  const std::vector<AppliedPolicy>& appliedPolicies() const { return appliedPolicies_; }
  void addAppliedPolicy(int pass, PolicyPtr policy);

  bool didPoliciesApply = false;
  bool canSendResponseToKernel = true;
  bool hasAdjustEffectiveProcessRightsAction = false;
  // What the user application or the authorization plug-in is told about this launch; the
  // actions set it (none after the evaluation itself).
  std::optional<QELStoredEvent> storedEvent;
  std::int64_t statusCode = kStatusEvaluated;

 private:
  std::int32_t kernelResponse_ = kNoPolicy;
  std::vector<Action> actions_;
  std::vector<AppliedPolicy> appliedPolicies_;
};

}  // namespace qel
