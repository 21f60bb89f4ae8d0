#pragma once

#include <functional>
#include <memory>

#include "enforcement/execution/web/IWebClient.h"
#include "platform/log/Logger.h"

namespace qel {

struct PolicySnapshot;

// The web client on the agent's HTTP session (one per host and trust mode): the server and
// whether its certificate is validated come from the configuration being evaluated (validated
// unless it explicitly says 0), the bearer token from the core daemon's client service at each
// request, never logged. A request goes nowhere but to the configured server's host.
class QELWebClient final : public IWebClient {
 public:
  using SnapshotSource = std::function<std::shared_ptr<const PolicySnapshot>()>;
  using TokenSource = std::function<std::optional<std::string>()>;

  // The snapshot defaults to the one the current evaluation reads, the token to the core
  // client service's (waiting at most 15 s).
  explicit QELWebClient(SnapshotSource snapshot = {}, TokenSource token = {});

  std::optional<std::string> baseUrl() const override;
  Response customRequestForUrl(const std::string& url, const std::string& method,
                               const std::string& body,
                               std::optional<std::chrono::seconds> timeout) override;

  // Asks the core client service; nothing when it does not answer in time.
  static std::optional<std::string> bearerTokenFromClientService(std::chrono::seconds timeout);

 private:
  SnapshotSource snapshot_;
  TokenSource token_;
  platform::Logger log_;
};

}  // namespace qel
