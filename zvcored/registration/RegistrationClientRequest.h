#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/config/settings/AgentConfiguration.h"
#include "base/server/transport/AgentClientRequest.h"
#include "base/server/transport/EmptyResponse.h"
#include "base/server/transport/ServerCallError.h"
#include "zvcored/registration/AgentRegistration.h"
#include "zvcored/registration/PlatformRegistration.h"
#include "zvcored/registration/RegistrationCallError.h"

namespace zv {

// The core daemon's registration and task exchanges with the management server. Like every
// server client it carries the bearer token signed when it was made: make one per exchange.
// Failures pass on unchanged, without logging or retrying.
class RegistrationClientRequest {
 public:
  static std::expected<RegistrationClientRequest, ServerCallError> make(
      AgentConfiguration& configuration);
  explicit RegistrationClientRequest(AgentClientRequest client) : client_(std::move(client)) {}

  // The request this machine sends now: its facts, the agent id, the machine identifier,
  // the Entra device id when one is found, and the given list and install code.
  static std::expected<AgentRegistration, RegistrationCallError> makeRegistration(
      AgentConfiguration& configuration, const std::optional<std::string>& installCode,
      std::vector<InstalledAgent> installedAgents);

  // POST "registrations". Without an installed-agent list nothing is sent (an empty list is
  // a list).
  std::expected<PlatformRegistration, RegistrationCallError> registerAgent(
      const std::optional<std::string>& installCode,
      const std::optional<std::vector<InstalledAgent>>& installedAgents) const;
  // GET "tasks": the pending task instances as the server sends them.
  std::expected<std::vector<nlohmann::json>, ServerCallError> tasks() const;
  // POST "taskStatus" with the statuses as a bare JSON array; the reply is not read.
  std::expected<EmptyResponse, ServerCallError> taskStatus(
      const std::vector<nlohmann::json>& statuses) const;

  const AgentClientRequest& client() const { return client_; }

 private:
  AgentClientRequest client_;
};

}  // namespace zv
