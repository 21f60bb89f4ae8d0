#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/config/util/Uuid.h"
#include "base/contracts/DataContract.h"
#include "base/contracts/model/JsonDecoding.h"
#include "base/xml/XmlDocument.h"
#include "base/xml/XmlNode.h"

namespace zv {

// One resource the server wants looked for, described by one XML element.
class DiscoverableResource final : public DataContract {
 public:
  // The agent data-contract namespace followed by "ResourceDiscovery/:DiscoverableResource";
  // written as "$type", never read.
  static const std::string& typeNamespace();

  DiscoverableResource(const Uuid& resourceId, std::string discoveryXml);

  // "$type", "ResourceId" and "DiscoveryXml".
  nlohmann::ordered_json toJson() const;
  // "ResourceId" (a GUID) and "DiscoveryXml" are required; other keys are ignored.
  static std::expected<DiscoverableResource, JsonDecodingError> fromJson(
      const nlohmann::json& json);

  const std::string& dataContractNamespace() const override { return typeNamespace(); }
  const Uuid& resourceId() const { return resourceId_; }
  const std::string& discoveryXml() const { return discoveryXml_; }

  // The discovery text parsed as one element (the document's root), or nothing, with a debug
  // line, when it is not well-formed XML.
  std::optional<XmlDocument> discoveryElement() const;
  // The element's XML text, or empty text for nothing.
  void setDiscoveryElement(const std::optional<XmlNode>& element);

  friend bool operator==(const DiscoverableResource& a, const DiscoverableResource& b) {
    return a.resourceId_ == b.resourceId_ && a.discoveryXml_ == b.discoveryXml_;
  }

 private:
  Uuid resourceId_;
  std::string discoveryXml_;
};

}  // namespace zv
