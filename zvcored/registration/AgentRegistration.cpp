/*
 * Writes and reads the JSON body of a registration request and renders it as text for logs. Both
 * directions use the key constants below, so they stay in step. Reading fills a record field by
 * field and returns at the first one that fails, so no half-filled record reaches the caller.
 * Nested values are encoded and decoded by their own types.
 */
#include "zvcored/registration/AgentRegistration.h"

#include "base/config/util/StringHelpers.h"
#include "base/contracts/DataContract.h"
#include "zvcored/clientitems/WireFields.h"

namespace zv {
namespace {

constexpr std::string_view kResourceId = "ResourceId";
constexpr std::string_view kName = "Name";
constexpr std::string_view kDnsName = "DnsName";
constexpr std::string_view kDnsOrWorkgroup = "DnsOrWorkgroup";
constexpr std::string_view kInstalledAgents = "InstalledAgents";
constexpr std::string_view kSid = "Sid";
constexpr std::string_view kOSInformation = "OSInformation";
constexpr std::string_view kInstallCode = "InstallCode";
constexpr std::string_view kAdditionalResourceData = "AddtionalResourceData";

// T needs a static fromJson with the same error type. The key is checked first because at() throws
// when it is missing, while callers expect errors as values; a null that is present still goes to
// T::fromJson.
template <typename T>
JsonFields::Result<T> member(const nlohmann::json& json, std::string_view key) {
  if (!json.contains(key)) {
    return std::unexpected(
        JsonDecodingError{JsonDecodingError::Kind::MissingKey, std::string(key)});
  }
  return T::fromJson(json.at(key));
}

// A missing key gives the same WrongType error as a value that is not an array, and one bad
// element fails the whole list. An empty array is accepted and gives no agents.
JsonFields::Result<std::vector<InstalledAgent>> readInstalledAgents(const nlohmann::json& json) {
  if (!json.contains(kInstalledAgents) || !json.at(kInstalledAgents).is_array()) {
    return std::unexpected(JsonDecodingError{JsonDecodingError::Kind::WrongType,
                                             std::string(kInstalledAgents), "an array"});
  }
  std::vector<InstalledAgent> agents;
  for (const auto& element : json.at(kInstalledAgents)) {
    auto agent = InstalledAgent::fromJson(element);
    if (!agent) return std::unexpected(agent.error());
    agents.push_back(std::move(*agent));
  }
  return agents;
}

}  // namespace

const std::string& AgentRegistration::typeNamespace() {
  static const std::string text = DataContract::agentNamespaceUrl(":AgentRegistration");
  return text;
}

// ordered_json keeps insertion order, so the order of these statements is the key order on the
// wire.
nlohmann::ordered_json AgentRegistration::toJson() const {
  nlohmann::ordered_json json;
  json["$type"] = typeNamespace();
  json[kResourceId] = agentId.uuidString();
  json[kName] = name;
  json[kDnsName] = dnsName;
  if (domainOrWorkgroup) json[kDnsOrWorkgroup] = *domainOrWorkgroup;
  // Created before the loop so that a record with no agents still writes []; otherwise the key
  // would be left out and readInstalledAgents would reject the result.
  json[kInstalledAgents] = nlohmann::ordered_json::array();
  for (const auto& agent : installedAgents) json[kInstalledAgents].push_back(agent.toJson());
  if (sid) json[kSid] = *sid;
  json[kOSInformation] = osInformation.toJson();
  if (installCode) json[kInstallCode] = *installCode;
  if (additionalResourceData) json[kAdditionalResourceData] = additionalResourceData->toJson();
  return json;
}

std::expected<AgentRegistration, JsonDecodingError> AgentRegistration::fromJson(
    const nlohmann::json& json) {
  AgentRegistration record;
  auto agentId = JsonFields::uuid(json, kResourceId);
  if (!agentId) return std::unexpected(agentId.error());
  record.agentId = *agentId;
  auto name = JsonFields::string(json, kName);
  if (!name) return std::unexpected(name.error());
  record.name = std::move(*name);
  auto dnsName = JsonFields::string(json, kDnsName);
  if (!dnsName) return std::unexpected(dnsName.error());
  record.dnsName = std::move(*dnsName);
  auto domain = WireFields::optionalString(json, kDnsOrWorkgroup);
  // The outer result carries a decoding error and the inner optional an absent value, so success
  // without a domain is normal; sid and installCode work the same way.
  if (!domain) return std::unexpected(domain.error());
  record.domainOrWorkgroup = std::move(*domain);
  auto agents = readInstalledAgents(json);
  if (!agents) return std::unexpected(agents.error());
  record.installedAgents = std::move(*agents);
  auto sid = WireFields::optionalString(json, kSid);
  if (!sid) return std::unexpected(sid.error());
  record.sid = std::move(*sid);
  auto osInformation = member<OSInformation>(json, kOSInformation);
  if (!osInformation) return std::unexpected(osInformation.error());
  record.osInformation = *osInformation;
  auto installCode = WireFields::optionalString(json, kInstallCode);
  if (!installCode) return std::unexpected(installCode.error());
  record.installCode = std::move(*installCode);
  // Null is caught here because AdditionalResourceData::fromJson would report it as WrongType. An
  // empty array counts as present with zero items and is written back as [].
  if (json.contains(kAdditionalResourceData) && !json.at(kAdditionalResourceData).is_null()) {
    auto data = AdditionalResourceData::fromJson(json.at(kAdditionalResourceData));
    if (!data) return std::unexpected(data.error());
    record.additionalResourceData = std::move(*data);
  }
  return record;
}

std::string AgentRegistration::description() const {
  PropertiesDescription properties;
  // Lists are shown by size and the system by the number of its osType, so two agents and one
  // extra item appear as "2" and "1".
  properties.add("namespace", typeNamespace())
      .add("agentId", agentId.uuidString())
      .add("name", name)
      .add("dnsName", dnsName)
      .add("domainOrWorkgroup", domainOrWorkgroup)
      .add("installedAgents", std::to_string(installedAgents.size()))
      .add("sid", sid)
      .add("osInformation", std::to_string(static_cast<int>(osInformation.osType)))
      .add("installCode", installCode ? "present" : "absent")
      .add("additionalResourceData", additionalResourceData
                                         ? std::to_string(additionalResourceData->contents.size())
                                         : std::optional<std::string>());
  return "Agent Registration\n" + properties.text();
}

}  // namespace zv
