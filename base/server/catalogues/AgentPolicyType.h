#pragma once

#include <string_view>
#include <vector>

#include "base/config/util/Uuid.h"

namespace zv {

// The kinds of policy a policy client item can be, each identified by the subtype GUID the
// server gives its items.
class AgentPolicyType {
 public:
  enum class Kind {
    ApplicationControlPolicy,
    RemoteScheduledClientCommand,
    ApplicationControlConfigPolicy,
    MacAgentConfiguration,
  };

  constexpr AgentPolicyType(Kind kind) : kind_(kind) {}

  // The four kinds in the order above.
  static const std::vector<AgentPolicyType>& allCases();

  Kind kind() const { return kind_; }
  Uuid id() const;
  // Both configuration kinds are shown as "Agent Configuration".
  std::string_view name() const;

  friend bool operator==(const AgentPolicyType&, const AgentPolicyType&) = default;

 private:
  Kind kind_;
};

}  // namespace zv
