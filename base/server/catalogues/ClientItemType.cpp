/*
 * Lists the client item types and gives each its GUID, display name and hash. Policies are the
 * special case, as they may carry a policy kind that shows in the name and the hash but not in the
 * type GUID.
 */
#include "base/server/catalogues/ClientItemType.h"

namespace zv {

const std::vector<ClientItemType>& ClientItemType::allCases() {
  static const std::vector<ClientItemType> cases = [] {
    std::vector<ClientItemType> list{clientCommand(), agentPolicy()};
    // Follows the policy kinds' own list, so a kind added there appears here too.
    for (const auto& policyType : AgentPolicyType::allCases())
      list.push_back(agentPolicy(policyType));
    list.push_back(applicationAction());
    list.push_back(fileFilter());
    list.push_back(securityProvisionedResource());
    return list;
  }();
  return cases;
}

Uuid ClientItemType::id() const {
  switch (kind_) {
    case Kind::ClientCommand:
      return uuidLiteral("b78345f7-e743-404b-ab73-c25b8d410fee");
    // The same for each policy kind, so this GUID alone can't recover the kind.
    case Kind::AgentPolicy:
      return uuidLiteral("84296579-224e-4919-ba98-abf3f3616af9");
    case Kind::ApplicationAction:
      return uuidLiteral("bfb235fe-e98c-4295-8dbd-089db971947b");
    case Kind::FileFilter:
      return uuidLiteral("78c51630-25b6-4222-9c4d-3441a98fc3fc");
    case Kind::SecurityProvisionedResource:
      return uuidLiteral("5608fb04-77fb-4eb0-94fd-ffd80b6509be");
  }
  return Uuid::zero();
}

std::string ClientItemType::name() const {
  switch (kind_) {
    case Kind::ClientCommand:
      return "Agent Command";
    case Kind::AgentPolicy:
      if (!policyType_) return "Agent Policy";
      return "Agent Policy (" + std::string(policyType_->name()) + ")";
    case Kind::ApplicationAction:
      return "Policy Action";
    case Kind::FileFilter:
      return "Filter";
    case Kind::SecurityProvisionedResource:
      return "Provisioned Resource";
  }
  return "";
}

}  // namespace zv

size_t std::hash<zv::ClientItemType>::operator()(const zv::ClientItemType& type) const noexcept {
  size_t value = static_cast<size_t>(type.kind());
  if (type.kind() == zv::ClientItemType::Kind::AgentPolicy) {
    const auto& policyType = type.policyType();
    // The added 1 keeps a policy without a kind apart from the first policy kind: AgentPolicy is
    // 1, so no kind gives 31, ApplicationControlPolicy 32 and RemoteScheduledClientCommand 33.
    value = value * 31 + (policyType ? 1 + static_cast<size_t>(policyType->kind()) : 0);
  }
  return value;
}
