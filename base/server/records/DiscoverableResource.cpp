/*
 * Turns one discoverable resource into JSON and back, and keeps its discovery XML as plain text.
 * fromJson checks only that the text is a string, so malformed XML gets through decoding; it comes
 * to light when discoveryElement parses the text, anew on each call.
 */
#include "base/server/records/DiscoverableResource.h"

#include "base/config/log/LogCategories.h"
#include "base/contracts/DataContract.h"

namespace zv {
namespace {

constexpr std::string_view kResourceId = "ResourceId";
constexpr std::string_view kDiscoveryXml = "DiscoveryXml";

}  // namespace

const std::string& DiscoverableResource::typeNamespace() {
  // Built on the first call and kept for the life of the program, so callers may hold the
  // reference.
  static const std::string text =
      DataContract::agentNamespaceUrl("ResourceDiscovery/:DiscoverableResource");
  return text;
}

DiscoverableResource::DiscoverableResource(const Uuid& resourceId, std::string discoveryXml)
    : resourceId_(resourceId), discoveryXml_(std::move(discoveryXml)) {}

nlohmann::ordered_json DiscoverableResource::toJson() const {
  nlohmann::ordered_json json;
  // ordered_json writes keys in the order they are set, so "$type" leads the text.
  json[kDataContractTypeKey] = typeNamespace();
  json[kResourceId] = resourceId_.uuidString();
  json[kDiscoveryXml] = discoveryXml_;
  return json;
}

std::expected<DiscoverableResource, JsonDecodingError> DiscoverableResource::fromJson(
    const nlohmann::json& json) {
  // The first failing key decides the error: a bad ResourceId hides a bad DiscoveryXml.
  auto resourceId = JsonFields::uuid(json, kResourceId);
  if (!resourceId) return std::unexpected(resourceId.error());
  auto discoveryXml = JsonFields::string(json, kDiscoveryXml);
  if (!discoveryXml) return std::unexpected(discoveryXml.error());
  return DiscoverableResource(*resourceId, std::move(*discoveryXml));
}

std::optional<XmlDocument> DiscoverableResource::discoveryElement() const {
  auto document = XmlDocument::parse(discoveryXml_);
  if (!document) {
    commonLogger(LogCategory::resourceDiscovery)
        .debug("Error parsing discovery XML: {}", document.error().description());
    return std::nullopt;
  }
  return std::move(*document);
}

void DiscoverableResource::setDiscoveryElement(const std::optional<XmlNode>& element) {
  discoveryXml_ = element ? element->serialize() : std::string();
}

}  // namespace zv
