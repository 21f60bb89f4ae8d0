#pragma once

#include <expected>
#include <memory>
#include <vector>

#include "base/config/settings/AgentConfiguration.h"
#include "base/server/records/DiscoverableResources.h"
#include "base/server/transport/AgentClientRequest.h"
#include "base/server/transport/ServerCallError.h"

namespace zv::fileinventory {

// The management-server calls of the file inventory commands.
class FileInventoryClientRequesting {
 public:
  virtual ~FileInventoryClientRequesting() = default;
  // The resource discoveries the agent has to answer: GET "discoverableResources" under the
  // agent endpoint, with the bearer token; every failure is returned, nothing is logged.
  virtual std::expected<std::vector<DiscoverableResources>, ServerCallError>
  getDiscoverableResources() = 0;
};

// The calls over the agent's client of one exchange (a fresh bearer token each).
class FileInventoryClientRequest final : public FileInventoryClientRequesting {
 public:
  static std::expected<std::unique_ptr<FileInventoryClientRequesting>, ServerCallError> make(
      AgentConfiguration& configuration);
  explicit FileInventoryClientRequest(AgentClientRequest client) : client_(std::move(client)) {}

  std::expected<std::vector<DiscoverableResources>, ServerCallError> getDiscoverableResources()
      override;

 private:
  AgentClientRequest client_;
};

}  // namespace zv::fileinventory
