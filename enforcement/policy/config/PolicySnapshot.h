#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/config/util/Uuid.h"
#include "enforcement/policy/actions/DisplayAdvancedMessageContract.h"
#include "enforcement/policy/config/ConfigurationValues.h"
#include "enforcement/policy/policies/ApplicationControlConfigPolicyContract.h"
#include "enforcement/policy/policies/ApplicationControlPolicyContract.h"
#include "enforcement/policy/policies/ProvisionedUserGroupResourceContract.h"

namespace qel {

using PolicyList = std::vector<std::shared_ptr<const ApplicationControlPolicyContract>>;

// Everything one reload of the configuration and the client item database produced. A
// snapshot never changes once published: an evaluation takes one and keeps reading the same
// policies, configuration policy, just-in-time request, groups and values, whatever reloads
// happen meanwhile.
struct PolicySnapshot {
  ConfigurationValues values;

  // The enabled application-control policies in database order, and in evaluation order
  // (ascending priority, equal priorities by name).
  PolicyList applicablePolicies;
  PolicyList sortedApplicablePolicies;
  // Chosen among the enabled configuration policies; it stays until another replaces it.
  std::shared_ptr<const ApplicationControlConfigPolicyContract> configPolicy;
  std::vector<std::shared_ptr<const ProvisionedUserGroupResourceContract>>
      provisionedUserGroupResourceContracts;

  // The just-in-time admin request: the policy (also a member of the lists) or, as the core
  // daemon reported it, its id and event flag, and the action.
  std::shared_ptr<const ApplicationControlPolicyContract> jitAdminPolicy;
  std::optional<zv::Uuid> jitAdminPolicyId;
  std::shared_ptr<const DisplayAdvancedMessageContract> jitAdminAction;
  std::optional<std::string> jitAdminActionXML;
  std::optional<bool> jitAdminSendPolicyEvent;

  // Why the client item database could not be read or used at the last reload, naming it: the
  // policy set and groups are then those loaded before, which a reader must not take for the
  // server's.
  std::optional<std::string> unreadableDatabase;

  bool hasPolicies() const { return !applicablePolicies.empty(); }
  bool hasConfigPolicy() const { return configPolicy != nullptr; }
  // From the policy's ItemId when the policy is held, otherwise the id the core daemon gave.
  std::optional<zv::Uuid> jitAdminRequestPolicyId() const;
  const std::shared_ptr<const DisplayAdvancedMessageContract>& jitAdminRequestAction() const {
    return jitAdminAction;
  }
  bool sendPolicyEventForJITAdminRequest() const;

  // The policy lists and the just-in-time request emptied; the configuration policy stays.
  void clearPolicies();
};

}  // namespace qel
