#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "base/config/settings/AgentConfiguration.h"
#include "base/config/util/Url.h"
#include "base/server/transport/AgentClientRequestError.h"
#include "base/server/transport/HttpSession.h"
#include "base/server/transport/HttpSessionSettings.h"
#include "platform/log/Logger.h"

namespace zv {

// The management-server client of one exchange or a short batch: the agent and local-security
// endpoints, a bearer token signed when the client was built, and the session for the agent
// endpoint's host. Each daemon adds its own server calls on top: it builds the URL from an
// endpoint and an AgentAPI path, makes a ClientRequest with this session and token and runs one
// operation. Build a new client for each exchange so that every token is fresh.
class AgentClientRequest {
 public:
  // Without session settings the process's cached session for the host and the configured
  // trust is used (the trusted-domain check may switch validation on first). With them, a new
  // session of its own that validates the server's certificate, cached nowhere.
  static std::expected<AgentClientRequest, AgentClientRequestError> make(
      AgentConfiguration& configuration,
      const std::optional<HttpSessionSettings>& sessionSettings = std::nullopt);

  AgentConfiguration& agentConfiguration() const { return *configuration_; }
  const Url& baseUrl() const { return baseUrl_; }
  const Url& baseLSSUrl() const { return baseLSSUrl_; }
  const std::string& bearerToken() const { return bearerToken_; }
  const std::shared_ptr<const HttpSession>& session() const { return session_; }

 private:
  AgentClientRequest(AgentConfiguration& configuration, Url baseUrl, Url baseLSSUrl,
                     std::string bearerToken, std::shared_ptr<const HttpSession> session);

  AgentConfiguration* configuration_;
  Url baseUrl_;
  Url baseLSSUrl_;
  std::string bearerToken_;
  std::shared_ptr<const HttpSession> session_;
};

}  // namespace zv
