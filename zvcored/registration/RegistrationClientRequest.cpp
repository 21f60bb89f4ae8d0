/*
 * Carries out the daemon's exchanges with the management server: registering this machine,
 * fetching its tasks and reporting their status. make() wraps an AgentClientRequest, and each
 * exchange builds one ClientRequest from that client's session, base URL and bearer token.
 * registerAgent() takes its body from makeRegistration(), which gathers the machine's facts.
 * Results travel as std::expected, so the first failing step ends the call and its error goes back
 * to the caller.
 */
#include "zvcored/registration/RegistrationClientRequest.h"

#include "base/server/AgentAPI.h"
#include "base/server/transport/ClientRequest.h"
#include "zvcored/registration/AzureDeviceId.h"
#include "zvcored/registration/SecurityIdentifierDetails.h"

namespace zv {
namespace {

// A bare JSON array of values taken as they are.
struct JsonArrayBody {
  // A reference, so the caller's vector must outlive the body; taskStatus() builds the body as a
  // temporary inside the postRequest() call, within the lifetime of its own parameter.
  const std::vector<nlohmann::json>& values;
  nlohmann::ordered_json toJson() const {
    auto array = nlohmann::ordered_json::array();
    // nlohmann::json and ordered_json are different types, so each value is rebuilt from its text.
    // nlohmann::json keeps object keys sorted: a status built as {"b":1,"a":2} goes out as
    // {"a":2,"b":1}.
    for (const auto& value : values) array.push_back(nlohmann::ordered_json::parse(value.dump()));
    return array;
  }
};

// The exchanges pass the optional to ClientRequest::make as it is, without testing it first.
std::optional<Url> endpoint(const AgentClientRequest& client, std::string_view path) {
  return client.baseUrl().appendingPathComponent(std::string(path));
}

}  // namespace

std::expected<RegistrationClientRequest, ServerCallError> RegistrationClientRequest::make(
    AgentConfiguration& configuration) {
  auto client = AgentClientRequest::make(configuration);
  if (!client) return std::unexpected(client.error());
  return RegistrationClientRequest(std::move(*client));
}

std::expected<AgentRegistration, RegistrationCallError> RegistrationClientRequest::makeRegistration(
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
  // A machine without a device id still registers; the additional data then keeps its initial
  // value.
  if (const auto deviceId = AzureDeviceId::find()) {
    registration.additionalResourceData =
        AdditionalResourceData::withAzureDeviceId(deviceId->deviceId);
  }
  return registration;
}

std::expected<PlatformRegistration, RegistrationCallError> RegistrationClientRequest::registerAgent(
    const std::optional<std::string>& installCode,
    const std::optional<std::vector<InstalledAgent>>& installedAgents) const {
  if (!installedAgents) return std::unexpected(RegistrationCallError::Code::installedAgentsMissing);
  const auto url = endpoint(client_, AgentAPI::Post::registrations);
  auto registration = makeRegistration(client_.agentConfiguration(), installCode, *installedAgents);
  if (!registration) return std::unexpected(registration.error());
  auto request = ClientRequest::make(client_.session(), url, client_.bearerToken());
  // The error type here is RegistrationCallError, so the transport error is first made a
  // ServerCallError; tasks() and taskStatus() return ServerCallError themselves and need no such
  // step.
  if (!request) return std::unexpected(ServerCallError(request.error()));
  auto reply = request->postRequest<PlatformRegistration>(*registration);
  if (!reply) return std::unexpected(ServerCallError(reply.error()));
  return std::move(*reply);
}

std::expected<std::vector<nlohmann::json>, ServerCallError> RegistrationClientRequest::tasks()
    const {
  auto request = ClientRequest::make(client_.session(), endpoint(client_, AgentAPI::Get::tasks),
                                     client_.bearerToken());
  if (!request) return std::unexpected(request.error());
  // The elements stay undecoded JSON, so a task of an unfamiliar shape does not fail the whole
  // fetch here.
  auto reply = request->getRequest<std::vector<nlohmann::json>>();
  if (!reply) return std::unexpected(reply.error());
  return std::move(*reply);
}

std::expected<EmptyResponse, ServerCallError> RegistrationClientRequest::taskStatus(
    const std::vector<nlohmann::json>& statuses) const {
  auto request = ClientRequest::make(
      client_.session(), endpoint(client_, AgentAPI::Post::taskStatus), client_.bearerToken());
  if (!request) return std::unexpected(request.error());
  auto reply = request->postRequest<EmptyResponse>(JsonArrayBody{statuses});
  if (!reply) return std::unexpected(reply.error());
  return *reply;
}

}  // namespace zv
