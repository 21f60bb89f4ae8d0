/*
 * Converts a resource discovery, with its two ids and its nested resources, to JSON and back. Each
 * nested resource is handled by DiscoverableResource's own toJson and fromJson. Decoding stops at
 * the first problem, and a record is built only once all parts have decoded.
 */
#include "base/server/records/DiscoverableResources.h"

#include "base/contracts/DataContract.h"

namespace zv {
namespace {

constexpr std::string_view kResourceDiscoveryId = "ResourceDiscoveryId";
constexpr std::string_view kAgentResourceDiscoveryId = "AgentResourceDiscoveryId";
constexpr std::string_view kResources = "Resources";

}  // namespace

const std::string& DiscoverableResources::typeNamespace() {
  static const std::string text =
      DataContract::agentNamespaceUrl("ResourceDiscovery/:DiscoverableResources");
  return text;
}

DiscoverableResources::DiscoverableResources(const Uuid& resourceDiscoveryId,
                                             const Uuid& agentResourceDiscoveryId,
                                             std::vector<DiscoverableResource> resources)
    : resourceDiscoveryId_(resourceDiscoveryId),
      agentResourceDiscoveryId_(agentResourceDiscoveryId),
      resources_(std::move(resources)) {}

nlohmann::ordered_json DiscoverableResources::toJson() const {
  nlohmann::ordered_json json;
  json[kDataContractTypeKey] = typeNamespace();
  json[kResourceDiscoveryId] = resourceDiscoveryId_.uuidString();
  json[kAgentResourceDiscoveryId] = agentResourceDiscoveryId_.uuidString();
  // Starting from array() makes an empty list come out as [] and not as null, which fromJson would
  // refuse.
  auto list = nlohmann::ordered_json::array();
  for (const auto& resource : resources_) list.push_back(resource.toJson());
  json[kResources] = std::move(list);
  return json;
}

std::expected<DiscoverableResources, JsonDecodingError> DiscoverableResources::fromJson(
    const nlohmann::json& json) {
  auto discoveryId = JsonFields::uuid(json, kResourceDiscoveryId);
  if (!discoveryId) return std::unexpected(discoveryId.error());
  auto agentDiscoveryId = JsonFields::uuid(json, kAgentResourceDiscoveryId);
  if (!agentDiscoveryId) return std::unexpected(agentDiscoveryId.error());
  const auto found = json.find(kResources);
  if (found == json.end())
    return std::unexpected(
        JsonDecodingError{JsonDecodingError::Kind::MissingKey, std::string(kResources)});
  // Needed before the loop: iterating a JSON object visits its values, and null or {} has none, so
  // either would pass as an empty list.
  if (!found->is_array())
    return std::unexpected(
        JsonDecodingError{JsonDecodingError::Kind::WrongType, std::string(kResources), "an array"});
  std::vector<DiscoverableResource> resources;
  for (const auto& element : *found) {
    auto resource = DiscoverableResource::fromJson(element);
    // The resources decoded so far are dropped, and the inner error is handed on unchanged,
    // without the position of the failing element.
    if (!resource) return std::unexpected(resource.error());
    resources.push_back(std::move(*resource));
  }
  return DiscoverableResources(*discoveryId, *agentDiscoveryId, std::move(resources));
}

}  // namespace zv
