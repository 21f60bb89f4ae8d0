/*
 * Maps each policy kind to the GUID that identifies it and to a display name.
 */
#include "base/server/catalogues/AgentPolicyType.h"

namespace zv {

const std::vector<AgentPolicyType>& AgentPolicyType::allCases() {
  // Built on the first call and shared afterwards. A new kind must be added here by hand, as well
  // as to both switches below.
  static const std::vector<AgentPolicyType> cases{
      Kind::ApplicationControlPolicy, Kind::RemoteScheduledClientCommand,
      Kind::ApplicationControlConfigPolicy, Kind::MacAgentConfiguration};
  return cases;
}

Uuid AgentPolicyType::id() const {
  switch (kind_) {
    case Kind::ApplicationControlPolicy:
      return uuidLiteral("3b307399-b6ee-4605-9c2c-00e107293ac7");
    case Kind::RemoteScheduledClientCommand:
      return uuidLiteral("20c9b286-8cfa-4d01-9881-e4da386bd2a9");
    case Kind::ApplicationControlConfigPolicy:
      return uuidLiteral("d2472570-096b-47bb-af85-953689af6867");
    case Kind::MacAgentConfiguration:
      return uuidLiteral("9c541b6a-4804-49d8-9d8e-b861fd20230a");
  }
  // Reached only if the kind holds a value outside the enumeration. Leaving out a default case
  // lets the compiler warn about a kind that was forgotten.
  return Uuid::zero();
}

std::string_view AgentPolicyType::name() const {
  switch (kind_) {
    case Kind::ApplicationControlPolicy:
      return "Application Control";
    case Kind::RemoteScheduledClientCommand:
      return "Scheduled Job";
    // Two kinds share this name, so it can't be used to tell them apart; the GUID can.
    case Kind::ApplicationControlConfigPolicy:
    case Kind::MacAgentConfiguration:
      return "Agent Configuration";
  }
  return "";
}

}  // namespace zv
