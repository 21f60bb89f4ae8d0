#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace zv {

// Limits and trust material of an HTTP session. The defaults are the agent's; tests shorten the
// time-outs and point the resolver at the development server.
struct HttpSessionSettings {
  // Until the connection (TLS included) is up.
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(60);
  // Without a byte moving either way, so that a stalled server cannot hold a manager's queue;
  // applied in whole seconds, at least one.
  std::chrono::milliseconds stallTimeout = std::chrono::seconds(60);
  // The whole exchange, redirects included.
  std::chrono::milliseconds totalTimeout = std::chrono::hours(24 * 7);
  // The authorities that server certificates must lead to: a logical path, resolved through
  // the system root, so that a test root holds its own bundle.
  std::string trustBundle = "/etc/ssl/certs/ca-certificates.crt";
  // Fixed addresses for host names ("host:port:address"), in place of name resolution.
  std::vector<std::string> resolve;
  // Redirects followed within one exchange.
  int maximumRedirects = 10;
  // The largest reply body taken in; a longer one fails the exchange, so that a server cannot
  // fill a daemon's memory.
  std::size_t maximumReplyBytes = 64 * 1024 * 1024;

  friend bool operator==(const HttpSessionSettings&, const HttpSessionSettings&) = default;
};

}  // namespace zv
