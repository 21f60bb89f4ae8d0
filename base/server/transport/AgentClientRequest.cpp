/*
 * Builds the client for an exchange with the management server out of the agent configuration.
 * make gathers the two endpoints, the host and a bearer token, chooses the session, and only then
 * calls the private constructor, so a client always has all its parts. The first missing part ends
 * the attempt with an error code.
 */
#include "base/server/transport/AgentClientRequest.h"

#include "base/config/log/LogCategories.h"
#include "base/server/transport/SessionManager.h"

namespace zv {
namespace {

std::unexpected<AgentClientRequestError> failure(AgentClientRequestError::Code code) {
  return std::unexpected(AgentClientRequestError{code});
}

}  // namespace

// Only a pointer to the configuration is kept, so the configuration must outlive the client.
AgentClientRequest::AgentClientRequest(AgentConfiguration& configuration, Url baseUrl,
                                       Url baseLSSUrl, std::string bearerToken,
                                       std::shared_ptr<const HttpSession> session)
    : configuration_(&configuration),
      baseUrl_(std::move(baseUrl)),
      baseLSSUrl_(std::move(baseLSSUrl)),
      bearerToken_(std::move(bearerToken)),
      session_(std::move(session)) {}

// Checks run in a fixed order: with both an endpoint and the token missing, the caller sees
// EndpointURLMissing, and no token is made.
std::expected<AgentClientRequest, AgentClientRequestError> AgentClientRequest::make(
    AgentConfiguration& configuration, const std::optional<HttpSessionSettings>& sessionSettings) {
  const auto logger = commonLogger(LogCategory::agentClientRequest);
  auto endpoint = configuration.agentEndpoint();
  if (!endpoint) return failure(AgentClientRequestError::Code::EndpointURLMissing);
  auto lssEndpoint = configuration.agentLSSEndpoint();
  if (!lssEndpoint) return failure(AgentClientRequestError::Code::EndpointURLMissing);
  // A URL without a host is treated like a missing one, because the session is set up for that
  // host.
  const std::string host = endpoint->host();
  if (host.empty()) return failure(AgentClientRequestError::Code::EndpointURLMissing);
  auto token = configuration.makeBearerToken();
  if (!token) return failure(AgentClientRequestError::Code::BearerTokenMissing);

  auto trust = ServerTrust::Disabled;
  if (configuration.shouldValidateServerCertificate()) {
    trust = ServerTrust::ValidateChainAndHost;
    logger.info("Server certificate will be validated.");
  } else {
    logger.info("Server certificate will not be validated.");
  }
  // The trust chosen above matters only for the shared session; a session with its own settings
  // validates even when the configuration turns validation off.
  auto session = sessionSettings ? std::make_shared<const HttpSession>(
                                       host, ServerTrust::ValidateChainAndHost, *sessionSettings)
                                 : SessionManager::shared().session(host, trust);
  return AgentClientRequest(configuration, std::move(*endpoint), std::move(*lssEndpoint),
                            std::move(*token), std::move(session));
}

}  // namespace zv
