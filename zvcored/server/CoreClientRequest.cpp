/*
 * Carries out the agent's REST exchanges with the management server, registration included. The
 * GET calls share one helper, while each POST call makes its own ClientRequest; both take the
 * session, base URL and bearer token from the client_ given at construction. An exchange makes the
 * request, sends it and then unwraps the reply, and the first failure returns at once.
 * Registration gathers the machine's facts before it sends anything and reports failures as
 * RegistrationCallError, where the other calls use ServerCallError.
 */
#include "zvcored/server/CoreClientRequest.h"

#include "base/security/SecurityIdentifierDetails.h"
#include "base/server/AgentAPI.h"
#include "base/server/transport/ClientRequest.h"
#include "base/server/transport/WireConventions.h"
#include "zvcored/registration/AzureDeviceId.h"

namespace zv {
namespace {

// Reply appears only in the return type, so callers must name the type to decode. The url is
// passed on unchecked, which lets callers hand over the optional from appendingPathComponent as it
// is and leaves a missing URL to ClientRequest::make.
template <typename Reply>
CoreClientRequesting::Result<Reply> get(const AgentClientRequest& client,
                                        const std::optional<Url>& url) {
  auto request = ClientRequest::make(client.session(), url, client.bearerToken());
  if (!request) return std::unexpected(request.error());
  auto reply = request->getRequest<Reply>();
  if (!reply) return std::unexpected(reply.error());
  return std::move(*reply);
}

}  // namespace

std::expected<std::unique_ptr<CoreClientRequest>, ServerCallError> CoreClientRequest::make(
    AgentConfiguration& configuration) {
  auto client = AgentClientRequest::make(configuration);
  if (!client) return std::unexpected(client.error());
  return std::make_unique<CoreClientRequest>(std::move(*client));
}

CoreClientRequesting::Result<std::vector<ClientItemDigest>> CoreClientRequest::applicablePolicies()
    const {
  return get<std::vector<ClientItemDigest>>(
      client_,
      client_.baseUrl().appendingPathComponent(std::string(AgentAPI::Get::applicablePolicies)));
}

CoreClientRequesting::Result<std::vector<ClientItemDigest>> CoreClientRequest::clientItemDigests(
    const std::optional<Date>& modifiedAfter) const {
  auto path =
      client_.baseUrl().appendingPathComponent(std::string(AgentAPI::Get::clientItemDigests));
  // Without a path there is nothing to append the query to, so the empty optional goes on to
  // get(). A time of 1,700,000,000.9 seconds is sent as modifiedAfter=1700000000.
  const auto url =
      path ? path->appending(WireConventions::modifiedAfterQueryItem(modifiedAfter)) : std::nullopt;
  return get<std::vector<ClientItemDigest>>(client_, url);
}

CoreClientRequesting::Result<std::vector<ClientItem2>> CoreClientRequest::clientItems(
    const std::vector<Uuid>& ids) const {
  auto request = ClientRequest::make(
      client_.session(),
      client_.baseUrl().appendingPathComponent(std::string(AgentAPI::Post::clientItems)),
      client_.bearerToken());
  if (!request) return std::unexpected(request.error());
  // An empty id list is not answered locally: it is posted as [].
  auto reply = request->postRequest<std::vector<ClientItem2>>(ids);
  if (!reply) return std::unexpected(reply.error());
  return std::move(*reply);
}

// Fails only when SystemConfig cannot be made. A missing Entra device id is no error;
// additionalResourceData is then left as it was constructed.
std::expected<AgentRegistration, RegistrationCallError> CoreClientRequest::makeRegistration(
    AgentConfiguration& configuration, const std::optional<std::string>& installCode,
    std::vector<InstalledAgent> installedAgents) {
  const auto system = SystemConfig::make();
  if (!system) return std::unexpected(system.error());
  AgentRegistration registration;
  registration.agentId = configuration.agentId().uuidValue();
  registration.name = system->computerNameValue();
  registration.dnsName = system->hostname();
  registration.domainOrWorkgroup = system->domainNameValue();
  registration.installedAgents = std::move(installedAgents);
  registration.sid = SecurityIdentifierDetails::machineId();
  registration.osInformation = OSInformation{OSInformation::OSType::macOS};
  registration.installCode = installCode;
  if (const auto deviceId = AzureDeviceId::find()) {
    registration.additionalResourceData =
        AdditionalResourceData::withAzureDeviceId(deviceId->deviceId);
  }
  return registration;
}

std::expected<PlatformRegistration, RegistrationCallError> CoreClientRequest::registerAgent(
    const std::optional<std::string>& installCode,
    const std::optional<std::vector<InstalledAgent>>& installedAgents) const {
  // Checked first, so a missing list costs neither the gathering of machine facts nor a request.
  if (!installedAgents) return std::unexpected(RegistrationCallError::Code::installedAgentsMissing);
  const auto url =
      client_.baseUrl().appendingPathComponent(std::string(AgentAPI::Post::registrations));
  // The caller's list is const and therefore copied. The url is already built but not used until
  // the next step, so a failure to gather the facts is reported ahead of one from making the
  // request.
  auto registration = makeRegistration(client_.agentConfiguration(), installCode, *installedAgents);
  if (!registration) return std::unexpected(registration.error());
  auto request = ClientRequest::make(client_.session(), url, client_.bearerToken());
  // Wrapped as a ServerCallError on its way into RegistrationCallError, so the caller can still
  // read an HTTP status such as 401 from responseCode().
  if (!request) return std::unexpected(ServerCallError(request.error()));
  auto reply = request->postRequest<PlatformRegistration>(*registration);
  if (!reply) return std::unexpected(ServerCallError(reply.error()));
  return std::move(*reply);
}

CoreClientRequesting::Result<std::vector<tasks::PendingTaskExecutionInstance>>
CoreClientRequest::tasks() const {
  return get<std::vector<tasks::PendingTaskExecutionInstance>>(
      client_, client_.baseUrl().appendingPathComponent(std::string(AgentAPI::Get::tasks)));
}

CoreClientRequesting::Result<EmptyResponse> CoreClientRequest::taskStatus(
    const std::vector<tasks::TaskExecutionInstanceStatus>& statuses) const {
  auto request = ClientRequest::make(
      client_.session(),
      client_.baseUrl().appendingPathComponent(std::string(AgentAPI::Post::taskStatus)),
      client_.bearerToken());
  if (!request) return std::unexpected(request.error());
  // An empty status list is posted too, as [].
  auto reply = request->postRequest<EmptyResponse>(statuses);
  if (!reply) return std::unexpected(reply.error());
  return *reply;
}

}  // namespace zv
