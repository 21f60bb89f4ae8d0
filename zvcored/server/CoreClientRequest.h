#pragma once

#include <expected>
#include <memory>

#include "base/config/settings/AgentConfiguration.h"
#include "base/server/transport/AgentClientRequest.h"
#include "base/server/transport/EmptyResponse.h"
#include "zvcored/registration/AgentRegistration.h"
#include "zvcored/registration/PlatformRegistration.h"
#include "zvcored/registration/RegistrationCallError.h"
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

  // --- registration, called on this client directly
  // The request this machine sends now: its facts, the agent id, the machine identifier, the
  // Entra device id when one is found, and the given list and install code.
  static std::expected<AgentRegistration, RegistrationCallError> makeRegistration(
      AgentConfiguration& configuration, const std::optional<std::string>& installCode,
      std::vector<InstalledAgent> installedAgents);
  // POST "registrations". Without an installed-agent list nothing is sent (an empty list is a
  // list).
  std::expected<PlatformRegistration, RegistrationCallError> registerAgent(
      const std::optional<std::string>& installCode,
      const std::optional<std::vector<InstalledAgent>>& installedAgents) const;
  Result<std::vector<tasks::PendingTaskExecutionInstance>> tasks() const override;
  Result<EmptyResponse> taskStatus(
      const std::vector<tasks::TaskExecutionInstanceStatus>& statuses) const override;

  const AgentClientRequest& client() const { return client_; }

 private:
  AgentClientRequest client_;
};

}  // namespace zv
