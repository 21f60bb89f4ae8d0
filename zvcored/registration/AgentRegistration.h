#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/config/util/Uuid.h"
#include "base/contracts/model/JsonDecoding.h"
#include "zvcored/registration/AdditionalResourceData.h"
#include "zvcored/registration/InstalledAgent.h"
#include "zvcored/registration/OSInformation.h"

namespace zv {

// The body of a registration request: the agent and the machine it runs on.
struct AgentRegistration {
  Uuid agentId;                                  // "ResourceId"
  std::string name;                              // the computer name
  std::string dnsName;                           // the host name without its domain
  std::optional<std::string> domainOrWorkgroup;  // "DnsOrWorkgroup"
  std::vector<InstalledAgent> installedAgents;
  std::optional<std::string> sid;  // the machine's security identifier
  OSInformation osInformation;
  std::optional<std::string> installCode;
  // "AddtionalResourceData", spelled as the server spells it.
  std::optional<AdditionalResourceData> additionalResourceData;

  // The agent data-contract namespace followed by ":AgentRegistration"; written, never read.
  static const std::string& typeNamespace();
  const std::string& dataContractNamespace() const { return typeNamespace(); }

  // Keys in field order after "$type"; absent values leave their keys out.
  nlohmann::ordered_json toJson() const;
  // Missing or null optional keys read as absent.
  static std::expected<AgentRegistration, JsonDecodingError> fromJson(const nlohmann::json& json);
  // For logs: the install code is only said to be present or absent.
  std::string description() const;

  friend bool operator==(const AgentRegistration&, const AgentRegistration&) = default;
};

}  // namespace zv
