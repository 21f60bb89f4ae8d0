#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/server/transport/CurlEasy.h"
#include "base/server/transport/HttpClientError.h"
#include "base/server/transport/HttpRequest.h"
#include "base/server/transport/HttpResponse.h"
#include "base/server/transport/HttpSessionSettings.h"
#include "base/server/transport/ServerTrust.h"

namespace zv {

// The connections to one server host with one way of trusting it. The session refuses, as a
// trust failure, every exchange that would reach another host, a redirect to another host or
// to another scheme included, so the bearer token never leaves the host it was made for.
// Several threads may run exchanges on one session at once.
class HttpSession {
 public:
  HttpSession(std::string host, ServerTrust trust, HttpSessionSettings settings);
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  const std::string& host() const { return host_; }
  ServerTrust trust() const { return trust_; }
  const HttpSessionSettings& settings() const { return settings_; }

  // Keeps its connection open from one exchange to the next, for a caller that sends many
  // requests in a row; one thread at a time.
  class Connection {
   public:
    Connection();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

   private:
    friend class HttpSession;
    std::unique_ptr<CurlEasy> handle_;
  };

  // Sends the request and returns the final reply, whatever its status. Same-host redirects are
  // followed (303, and 301 or 302 after a POST, continue as a GET without a body). A stop
  // request ends the exchange as cancelled.
  std::expected<HttpResponse, HttpClientError> perform(const HttpRequest& request,
                                                       std::stop_token stop = {}) const;
  // The same through a connection that may still be open from an earlier exchange.
  std::expected<HttpResponse, HttpClientError> perform(const HttpRequest& request,
                                                       Connection& connection,
                                                       std::stop_token stop = {}) const;

 private:
  struct Attempt;
  struct Reply {
    HttpResponse response;
    std::optional<std::string> redirectUrl;
  };
  bool servesHost(const std::string& host) const;
  std::expected<Reply, HttpClientError> performOnce(CurlEasy& handle, const Attempt& attempt,
                                                    std::stop_token stop) const;

  std::string host_;
  ServerTrust trust_;
  HttpSessionSettings settings_;
};

}  // namespace zv
