#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/config/util/Uuid.h"
#include "base/server/catalogues/AgentPolicyType.h"

namespace zv {

// The kinds of client item, each identified by the type GUID the server gives its items. A
// policy may name its policy kind; the type GUID of every policy is the same, and its subtype
// GUID is the policy kind's.
class ClientItemType {
 public:
  enum class Kind {
    ClientCommand,
    AgentPolicy,
    ApplicationAction,
    FileFilter,
    SecurityProvisionedResource
  };

  static ClientItemType clientCommand() { return ClientItemType(Kind::ClientCommand); }
  static ClientItemType agentPolicy(std::optional<AgentPolicyType> type = std::nullopt) {
    return ClientItemType(Kind::AgentPolicy, type);
  }
  static ClientItemType applicationAction() { return ClientItemType(Kind::ApplicationAction); }
  static ClientItemType fileFilter() { return ClientItemType(Kind::FileFilter); }
  static ClientItemType securityProvisionedResource() {
    return ClientItemType(Kind::SecurityProvisionedResource);
  }

  // Nine values: the command; the policy without a kind, then with each policy kind; the
  // action, the filter and the provisioned resource.
  static const std::vector<ClientItemType>& allCases();

  Kind kind() const { return kind_; }
  const std::optional<AgentPolicyType>& policyType() const { return policyType_; }
  Uuid id() const;
  // "Agent Policy", or with a kind "Agent Policy (Scheduled Job)".
  std::string name() const;
  // The type GUID's canonical text.
  std::string description() const { return id().uuidString(); }
  // The name, one space and the type GUID's canonical text.
  std::string debugDescription() const { return name() + " " + description(); }

  // The same kind, and for policies the same policy kind or none on both sides.
  friend bool operator==(const ClientItemType&, const ClientItemType&) = default;

 private:
  explicit ClientItemType(Kind kind, std::optional<AgentPolicyType> policyType = std::nullopt)
      : kind_(kind), policyType_(policyType) {}

  Kind kind_;
  std::optional<AgentPolicyType> policyType_;
};

}  // namespace zv

template <>
struct std::hash<zv::ClientItemType> {
  size_t operator()(const zv::ClientItemType& type) const noexcept;
};
