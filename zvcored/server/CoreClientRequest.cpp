#include "zvcored/server/CoreClientRequest.h"

#include "base/server/AgentAPI.h"
#include "base/server/transport/ClientRequest.h"
#include "base/server/transport/WireConventions.h"

namespace zv {
namespace {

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
  auto reply = request->postRequest<std::vector<ClientItem2>>(ids);
  if (!reply) return std::unexpected(reply.error());
  return std::move(*reply);
}

}  // namespace zv
