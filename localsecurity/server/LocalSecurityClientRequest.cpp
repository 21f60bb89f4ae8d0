/*
 * Sends the daemon's calls to the management server, each as one request built from the stored
 * client's session, URL and bearer token. The two reads share get, while the password change
 * request builds its own POST. Both ways run the exchange under withTimeLimit, whose timer thread
 * asks it to stop when the limit passes. Failures to build or to send come back as the error of
 * the result.
 */
#include "localsecurity/server/LocalSecurityClientRequest.h"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/config/settings/TimingSettings.h"
#include "base/server/AgentAPI.h"
#include "base/server/transport/ClientRequest.h"

namespace zv::localsecurity {
namespace {

// Runs the exchange with a stop request once the time limit has passed.
template <typename Exchange>
auto withTimeLimit(Exchange exchange) {
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(TimingSettings::seconds(
      LocalSecurityClientRequest::kTimeoutSetting, LocalSecurityClientRequest::kDefaultTimeout));
  std::stop_source stop;
  std::mutex mutex;
  std::condition_variable_any finished;
  // The predicate stays false, so a spurious wakeup does not end the wait; only the limit or a
  // stop request does. With the default 60 s and an answer after 2 s, the stop request below wakes
  // the timer, which sees it and leaves the exchange alone. The timer is declared last, so it is
  // joined before the mutex, condition and stop source it uses are destroyed.
  std::jthread timer([&](std::stop_token ended) {
    std::unique_lock lock(mutex);
    finished.wait_for(lock, ended, limit, [] { return false; });
    // Still waiting for the answer when the time is up.
    if (!ended.stop_requested()) stop.request_stop();
  });
  // The limit works by request: the exchange has to heed the token, as this call waits until it
  // returns.
  auto result = exchange(stop.get_token());
  timer.request_stop();
  return result;
}

template <typename Reply>
LocalSecurityClientRequest::Result<Reply> get(const AgentClientRequest& client,
                                              const std::optional<Url>& url) {
  auto request = ClientRequest::make(client.session(), url, client.bearerToken());
  // A request that cannot be built returns here, before a timer thread is started.
  if (!request) return std::unexpected(request.error());
  auto reply =
      withTimeLimit([&](std::stop_token stop) { return request->getRequest<Reply>(stop); });
  if (!reply) return std::unexpected(reply.error());
  return std::move(*reply);
}

}  // namespace

LocalSecurityClientRequest::Result<LocalSecurityClientRequest> LocalSecurityClientRequest::make(
    AgentConfiguration& configuration) {
  auto client = AgentClientRequest::make(configuration);
  if (!client) return std::unexpected(client.error());
  return LocalSecurityClientRequest(std::move(*client));
}

// The id is joined to the path constant with no separator, so the constant has to bring its own.
// This call uses the base URL, the other two the LSS one.
LocalSecurityClientRequest::Result<CredentialContract> LocalSecurityClientRequest::credential(
    const Uuid& id) const {
  return get<CredentialContract>(
      client_, client_.baseUrl().appendingPathComponent(std::string(AgentAPI::Get::credentials) +
                                                        id.uuidString()));
}

LocalSecurityClientRequest::Result<Uuid> LocalSecurityClientRequest::requestPasswordChangeAuthority(
    const AgentIdentifier&, const PasswordChangeRequest& changeRequest) const {
  auto request = ClientRequest::make(client_.session(),
                                     client_.baseLSSUrl().appendingPathComponent(
                                         std::string(AgentAPI::Post::LSS::passwordchanges)),
                                     client_.bearerToken());
  if (!request) return std::unexpected(request.error());
  auto reply = withTimeLimit(
      [&](std::stop_token stop) { return request->postRequest<Uuid>(changeRequest, stop); });
  if (!reply) return std::unexpected(reply.error());
  return *reply;
}

// The agent id is not used; the user id alone selects the password.
LocalSecurityClientRequest::Result<std::string> LocalSecurityClientRequest::requestPassword(
    const AgentIdentifier&, const Uuid& userId) const {
  return get<std::string>(client_,
                          client_.baseLSSUrl().appendingPathComponent(
                              std::string(AgentAPI::Get::LSS::passwords) + userId.uuidString()));
}

}  // namespace zv::localsecurity
