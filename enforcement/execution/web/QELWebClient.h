#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "enforcement/execution/web/IWebClient.h"
#include "platform/log/Logger.h"

namespace qel {

struct PolicySnapshot;

// The web client on the agent's HTTP session (one per host and trust mode): the server and
// whether its certificate is validated come from the configuration being evaluated (validated
// unless it explicitly says 0), the bearer token from the core daemon's client service at each
// request, never logged. A request goes nowhere but to the configured server's origin; without
// a token it still goes, without the "Authorization" header, and the server refuses it.
class QELWebClient final : public IWebClient {
 public:
  using SnapshotSource = std::function<std::shared_ptr<const PolicySnapshot>()>;
  using TokenSource = std::function<std::optional<std::string>()>;

  // The snapshot defaults to the one the current evaluation reads, the token to the core
  // client service's (waiting at most "bearerTokenTimeout", 15 s).
  explicit QELWebClient(SnapshotSource snapshot = {}, TokenSource token = {});

  std::optional<std::string> baseUrl() const override;
  Response customRequestForUrl(const std::string& url, const std::string& method,
                               const std::string& body,
                               std::optional<std::chrono::milliseconds> timeout) override;
  Response getRequestForUrl(const std::string& url,
                            std::optional<std::chrono::milliseconds> timeout) override;

  // Asks the core client service; nothing when it does not answer in time. Only that a token
  // came, and its length, is logged.
  static std::optional<std::string> bearerTokenFromClientService(std::chrono::milliseconds timeout);
  // The "bearerTokenTimeout" timing setting, 15 s by default.
  static std::chrono::milliseconds bearerTokenTimeout();

 private:
  struct Target;
  std::optional<Target> targetFor(const std::string& url, Response& refusal) const;

  SnapshotSource snapshot_;
  TokenSource token_;
  platform::Logger log_;
};

}  // namespace qel
