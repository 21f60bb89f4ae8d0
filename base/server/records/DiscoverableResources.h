#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/config/util/Uuid.h"
#include "base/contracts/DataContract.h"
#include "base/contracts/model/JsonDecoding.h"
#include "base/server/records/DiscoverableResource.h"

namespace zv {

// One resource discovery the server asks the agent to run, with the resources to look for:
// an element of the reply to the discoverable-resources call.
class DiscoverableResources final : public DataContract {
 public:
  // The agent data-contract namespace followed by "ResourceDiscovery/:DiscoverableResources";
  // written as "$type", never read.
  static const std::string& typeNamespace();

  DiscoverableResources(const Uuid& resourceDiscoveryId, const Uuid& agentResourceDiscoveryId,
                        std::vector<DiscoverableResource> resources);

  // "$type", "ResourceDiscoveryId", "AgentResourceDiscoveryId" and "Resources".
  nlohmann::ordered_json toJson() const;
  // The three value keys are required ("Resources" may be empty); other keys are ignored, and
  // one resource that does not decode fails the whole record.
  static std::expected<DiscoverableResources, JsonDecodingError> fromJson(
      const nlohmann::json& json);

  const std::string& dataContractNamespace() const override { return typeNamespace(); }
  const Uuid& resourceDiscoveryId() const { return resourceDiscoveryId_; }
  const Uuid& agentResourceDiscoveryId() const { return agentResourceDiscoveryId_; }
  const std::vector<DiscoverableResource>& resources() const { return resources_; }

  friend bool operator==(const DiscoverableResources& a, const DiscoverableResources& b) {
    return a.resourceDiscoveryId_ == b.resourceDiscoveryId_ &&
           a.agentResourceDiscoveryId_ == b.agentResourceDiscoveryId_ &&
           a.resources_ == b.resources_;
  }

 private:
  Uuid resourceDiscoveryId_;
  Uuid agentResourceDiscoveryId_;
  std::vector<DiscoverableResource> resources_;
};

}  // namespace zv
