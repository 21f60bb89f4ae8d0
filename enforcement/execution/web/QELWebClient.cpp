/*
 * Sends POST and GET requests to the management server and turns each outcome into a Response.
 * Both request methods first go through targetFor, which compares the URL with the base URL of the
 * current snapshot, picks a session and asks the token source for a bearer token; a refusal there
 * returns before anything is sent. A POST then accepts just the statuses 200 and 204, while a GET
 * passes on the body of whatever answer came. With the default token source, a request may block
 * twice: for the token and then for the transfer.
 */
#include "enforcement/execution/web/QELWebClient.h"

#include "base/config/settings/TimingSettings.h"
#include "base/config/util/Url.h"
#include "base/config/xpc/ClientXPCProtocol.h"
#include "base/server/AgentAPI.h"
#include "base/server/transport/SessionManager.h"
#include "enforcement/policy/config/PolicySnapshot.h"
#include "enforcement/policy/config/QELClientServiceQuestion.h"
#include "enforcement/policy/filters/FilterFacts.h"
#include "enforcement/policy/log/LogMessage.h"
#include "enforcement/policy/log/QelLogCategories.h"

namespace qel {
namespace {

// Leaves the data empty, so a failed request's text is found in the error's description alone. The
// code tells the cause: an HTTP status, -1 for a request refused before sending, or -1001 for a
// failed transfer.
IWebClient::Response failure(std::int64_t code, std::string description, bool timedOut = false) {
  return {std::nullopt, timedOut,
          QELError{std::string(IWebClient::kErrorDomain), code, std::move(description)}};
}

// The transfer's own result tells a time-out, never a text.
IWebClient::Response transferFailure(const zv::HttpClientError& error) {
  // Time-outs and other transfer failures share the code -1001, so callers must read timedOut to
  // tell them apart.
  const bool timedOut = error.isTimedOut();
  return failure(-1001, timedOut ? "The request timed out." : error.description(), timedOut);
}

}  // namespace

bool IWebClient::dataIsNullStringValue(const std::optional<std::string>& data) {
  // The match is exact: "null" with a space or newline around it counts as ordinary data, and so
  // does an empty body.
  if (data && *data == "null") {
    logMessage(kLogDebug, stdout, "Data is null string.");
    return true;
  }
  logMessage(kLogDebug, stdout, "Data is {}nil.", data ? "not " : "");
  return false;
}

// What targetFor resolves for one request. The authorization list stays empty when no token was
// obtained, so adding it to the headers then adds nothing.
struct QELWebClient::Target {
  zv::Url url;
  std::shared_ptr<const zv::HttpSession> session;
  std::vector<std::pair<std::string, std::string>> authorization;
};

// An empty std::function tests false, which is how an omitted source is replaced by its default;
// both members are therefore callable from here on. The default token source looks up its time-out
// at each request, not at construction.
QELWebClient::QELWebClient(SnapshotSource snapshot, TokenSource token)
    : snapshot_(snapshot ? std::move(snapshot) : SnapshotSource(&FilterFacts::snapshot)),
      token_(token ? std::move(token) : TokenSource([] {
        return bearerTokenFromClientService(bearerTokenTimeout());
      })),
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

// The token goes to the configured server only; the server's certificate is checked unless
// the configuration explicitly says not to.
std::optional<QELWebClient::Target> QELWebClient::targetFor(const std::string& url,
                                                            Response& refusal) const {
  const auto target = zv::Url::parse(url);
  const auto base = baseUrl();
  const auto server = base ? zv::Url::parse(*base) : std::nullopt;
  // Without a usable base URL there is nothing to compare with, so every request is refused, even
  // a well-formed one.
  if (!target || !server || !target->sameOrigin(*server)) {
    refusal = failure(-1, "The request " + url + " is not for the configured server");
    return std::nullopt;
  }
  const auto snapshot = snapshot_();
  // A missing snapshot falls to full validation; turning it off takes a present configuration with
  // the flag false.
  const auto trust = snapshot && !snapshot->values.validateServerCertificate
                         ? zv::ServerTrust::Disabled
                         : zv::ServerTrust::ValidateChainAndHost;
  Target made{*target, zv::SessionManager::shared().session(target->host(), trust), {}};
  // Asked for after the origin check, so a refused URL neither waits for the token source nor
  // brings a token near a foreign host.
  if (const auto token = token_()) made.authorization.emplace_back("Authorization", *token);
  return made;
}

IWebClient::Response QELWebClient::customRequestForUrl(
    const std::string& url, const std::string& method, const std::string& body,
    std::optional<std::chrono::milliseconds> timeout) {
  // Checked before targetFor, so an unsupported method costs no wait for a token.
  if (method != "POST") return failure(-1, "Unsupported http method type " + method);
  Response refusal;
  const auto target = targetFor(url, refusal);
  if (!target) return refusal;
  // The time-out covers the transfer alone; the wait for the token in targetFor has already passed
  // and comes on top of it.
  zv::HttpRequest request{.method = zv::HttpRequest::Method::Post,
                          .url = target->url,
                          .headers = {{"Content-Length", std::to_string(body.size())},
                                      {"Content-Type", "application/json"}},
                          .body = body,
                          .bodyFile = {},
                          .timeout = timeout.value_or(kDefaultTimeout)};
  request.headers.insert(request.headers.end(), target->authorization.begin(),
                         target->authorization.end());
  logMessage(kLogDebug, stdout, "customRequestForUrl request setup complete. Making request...");
  auto reply = target->session->perform(request);
  if (!reply) return transferFailure(reply.error());
  // An answer that arrived can still be a failure: a 404 gives an error with code 404, its body as
  // the description and no data.
  if (reply->statusCode != 200 && reply->statusCode != 204) {
    logMessage(kLogError, stderr, "Request {} returned status: {}, Error: {}", url,
               reply->statusCode, reply->body);
    return failure(reply->statusCode, reply->body);
  }
  // The body "null" gives a Response with neither data nor error, so callers must not take missing
  // data for a failure. An empty 204 body comes back as an empty string instead.
  if (dataIsNullStringValue(reply->body)) return {};
  return {std::move(reply->body), false, std::nullopt};
}

IWebClient::Response QELWebClient::getRequestForUrl(
    const std::string& url, std::optional<std::chrono::milliseconds> timeout) {
  Response refusal;
  const auto target = targetFor(url, refusal);
  if (!target) return refusal;
  const zv::HttpRequest request{.method = zv::HttpRequest::Method::Get,
                                .url = target->url,
                                .headers = target->authorization,
                                .body = {},
                                .bodyFile = {},
                                .timeout = timeout.value_or(kDefaultTimeout)};
  logMessage(kLogDebug, stdout, "getRequestForUrl request setup complete. Making request...");
  auto reply = target->session->perform(request);
  if (!reply) {
    if (!reply.error().isTimedOut()) logMessage(kLogDebug, stdout, "Data is nil.");
    return transferFailure(reply.error());
  }
  // The status is not carried along: a 404 arrives as data without an error, so the caller has to
  // judge the body. Unlike in a POST, a body of "null" stays that text.
  return {std::move(reply->body), false, std::nullopt};
}

std::chrono::milliseconds QELWebClient::bearerTokenTimeout() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      zv::TimingSettings::seconds("bearerTokenTimeout", kDefaultTimeout));
}

std::optional<std::string> QELWebClient::bearerTokenFromClientService(
    std::chrono::milliseconds timeout) {
  logMessage(kLogDebug, stdout, "Attempting to get bearer Token...");
  const auto answer = QELClientServiceQuestion::ask(
      [](const platform::XpcRemoteProxy& proxy, QELClientServiceQuestion::TextReply reply) {
        proxy.call(&zv::ClientXPCProtocol::retrieveBearerToken, std::move(reply));
      },
      timeout);
  // The caller receives just the optional text, so this log line is what separates a time-out from
  // an answer without a token.
  if (answer.timedOut) logMessage(kLogDebug, stdout, "Timed out waiting to get bearer Token.");
  // The token is a credential for the server's interface: only its presence and length show.
  if (answer.text)
    logMessage(kLogDebug, stdout, "Bearer token obtained ({} characters).", answer.text->size());
  else
    logMessage(kLogDebug, stdout, "No bearer token was obtained.");
  return answer.text;
}

}  // namespace qel
