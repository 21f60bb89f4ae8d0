#include "enforcement/execution/web/QELWebClient.h"

#include <atomic>
#include <future>

#include "base/config/util/Url.h"
#include "base/config/xpc/ClientXPCProtocol.h"
#include "base/server/AgentAPI.h"
#include "base/server/transport/SessionManager.h"
#include "enforcement/policy/config/PolicySnapshot.h"
#include "enforcement/policy/config/QELClientXPCConnection.h"
#include "enforcement/policy/filters/FilterFacts.h"
#include "enforcement/policy/log/QelLogCategories.h"
#include "platform/xpc/XpcRemoteProxy.h"

namespace qel {
namespace {

IWebClient::Response failure(std::int64_t code, std::string description, bool timedOut = false) {
  return {std::nullopt, timedOut,
          QELError{std::string(IWebClient::kErrorDomain), code, std::move(description)}};
}

}  // namespace

QELWebClient::QELWebClient(SnapshotSource snapshot, TokenSource token)
    : snapshot_(snapshot ? std::move(snapshot) : SnapshotSource(&FilterFacts::snapshot)),
      token_(token ? std::move(token)
                   : TokenSource([] { return bearerTokenFromClientService(kDefaultTimeout); })),
      log_(qelLogger(LogCategory::defaultCategory)) {}

std::optional<std::string> QELWebClient::baseUrl() const {
  const auto snapshot = snapshot_();
  if (!snapshot || !snapshot->values.baseUrl) return std::nullopt;
  if (snapshot->values.baseUrl->empty()) {
    log_.error("Base URL unexpectedly empty!");
    return std::nullopt;
  }
  auto base = *snapshot->values.baseUrl;
  while (base.ends_with('/')) base.pop_back();
  return base + std::string(zv::AgentAPI::agentv1);
}

IWebClient::Response QELWebClient::customRequestForUrl(
    const std::string& url, const std::string& method, const std::string& body,
    std::optional<std::chrono::seconds> timeout) {
  if (method != "POST") return failure(-1, "Unsupported http method type " + method);
  const auto target = zv::Url::parse(url);
  const auto base = baseUrl();
  const auto server = base ? zv::Url::parse(*base) : std::nullopt;
  // The token goes to the configured server only.
  if (!target || !server || !target->sameOrigin(*server))
    return failure(-1, "The request " + url + " is not for the configured server");
  const auto token = token_();
  if (!token) return failure(-1, "No bearer token is available");

  const auto snapshot = snapshot_();
  const auto trust = snapshot && !snapshot->values.validateServerCertificate
                         ? zv::ServerTrust::Disabled
                         : zv::ServerTrust::ValidateChainAndHost;
  const auto session = zv::SessionManager::shared().session(target->host(), trust);
  zv::HttpRequest request{.method = zv::HttpRequest::Method::Post,
                          .url = *target,
                          .headers = {{"Content-Length", std::to_string(body.size())},
                                      {"Content-Type", "application/json"},
                                      {"Authorization", *token}},
                          .body = body,
                          .bodyFile = {},
                          .timeout = timeout.value_or(kDefaultTimeout)};
  log_.debug("customRequestForUrl request setup complete. Making request...");
  auto reply = session->perform(request);
  if (!reply) {
    const bool timedOut = reply.error().isTimedOut();
    return failure(-1001, timedOut ? "The request timed out." : reply.error().description(),
                   timedOut);
  }
  if (reply->statusCode != 200 && reply->statusCode != 204) {
    log_.error("Request {} returned status: {}, Error: {}", url, reply->statusCode, reply->body);
    return failure(reply->statusCode, reply->body);
  }
  if (reply->body == "null") return {};
  return {std::move(reply->body), false, std::nullopt};
}

std::optional<std::string> QELWebClient::bearerTokenFromClientService(
    std::chrono::seconds timeout) {
  auto connection = QELClientXPCConnection::clientXPCConnection();
  auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = answer->get_future();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  const auto settle = [answer, answered](std::optional<std::string> token) {
    if (!answered->exchange(true)) answer->set_value(std::move(token));
  };
  auto proxy = connection->remoteObjectProxy([settle](const auto&) { settle(std::nullopt); });
  proxy.call(&zv::ClientXPCProtocol::retrieveBearerToken,
             platform::XpcReply<std::optional<std::string>>(
                 [settle](std::optional<std::string> token) { settle(std::move(token)); }));
  std::optional<std::string> token;
  if (future.wait_for(timeout) == std::future_status::ready) token = future.get();
  connection->invalidate();
  return token;
}

}  // namespace qel
