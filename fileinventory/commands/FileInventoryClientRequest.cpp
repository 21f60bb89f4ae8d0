/*
 * Fetches the agent's resource discoveries from the management server. make obtains the client
 * first, and getDiscoverableResources then builds one GET request from that client's session, base
 * address and bearer token. An error at any step goes back to the caller unchanged.
 */
#include "fileinventory/commands/FileInventoryClientRequest.h"

#include "base/server/AgentAPI.h"
#include "base/server/transport/ClientRequest.h"

namespace zv::fileinventory {

std::expected<std::unique_ptr<FileInventoryClientRequesting>, ServerCallError>
FileInventoryClientRequest::make(AgentConfiguration& configuration) {
  auto client = AgentClientRequest::make(configuration);
  // Without a client no object is made, so a returned pointer is never null.
  if (!client) return std::unexpected(client.error());
  return std::make_unique<FileInventoryClientRequest>(std::move(*client));
}

std::expected<std::vector<DiscoverableResources>, ServerCallError>
FileInventoryClientRequest::getDiscoverableResources() {
  const auto url =
      client_.baseUrl().appendingPathComponent(std::string(AgentAPI::Get::discoverableResources));
  auto request = ClientRequest::make(client_.session(), url, client_.bearerToken());
  if (!request) return std::unexpected(request.error());
  auto reply = request->getRequest<std::vector<DiscoverableResources>>();
  if (!reply) return std::unexpected(reply.error());
  return std::move(*reply);
}

}  // namespace zv::fileinventory
