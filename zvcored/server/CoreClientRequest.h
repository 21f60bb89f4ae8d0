#pragma once

#include <expected>
#include <memory>

#include "base/config/settings/AgentConfiguration.h"
#include "base/server/transport/AgentClientRequest.h"
#include "zvcored/server/CoreClientRequesting.h"

namespace zv {

// The core daemon's server calls over the agent's HTTP client: each call builds its URL from the
// agent endpoint and a REST path, sends one request with the client's bearer token and session
// and passes every failure on unchanged, without logging or retrying.
class CoreClientRequest final : public CoreClientRequesting {
 public:
  // With the process's cached session for the configured server and trust.
  static std::expected<std::unique_ptr<CoreClientRequest>, ServerCallError> make(
      AgentConfiguration& configuration);
  explicit CoreClientRequest(AgentClientRequest client) : client_(std::move(client)) {}

  Result<std::vector<ClientItemDigest>> applicablePolicies() const override;
  Result<std::vector<ClientItemDigest>> clientItemDigests(
      const std::optional<Date>& modifiedAfter) const override;
  Result<std::vector<ClientItem2>> clientItems(const std::vector<Uuid>& ids) const override;

  const AgentClientRequest& client() const { return client_; }

 private:
  AgentClientRequest client_;
};

}  // namespace zv
