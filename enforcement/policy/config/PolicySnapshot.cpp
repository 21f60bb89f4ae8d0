/*
 * Answers questions about the just-in-time request from the held policy first and from the
 * separately stored id and event flag otherwise. clearPolicies empties the policy lists along with
 * the request's policy, id and action.
 */
#include "enforcement/policy/config/PolicySnapshot.h"

namespace qel {

std::optional<zv::Uuid> PolicySnapshot::jitAdminRequestPolicyId() const {
  if (jitAdminPolicy) return zv::Uuid::fromGuidString(jitAdminPolicy->ItemId);
  return jitAdminPolicyId;
}

bool PolicySnapshot::sendPolicyEventForJITAdminRequest() const {
  if (jitAdminPolicy) return jitAdminPolicy->SendActionEvent != 0;
  return jitAdminSendPolicyEvent.value_or(false);
}

void PolicySnapshot::clearPolicies() {
  applicablePolicies.clear();
  sortedApplicablePolicies.clear();
  jitAdminPolicy.reset();
  jitAdminPolicyId.reset();
  jitAdminAction.reset();
  jitAdminActionXML.reset();
}

}  // namespace qel
