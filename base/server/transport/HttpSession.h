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
// trust failure, every exchange that would reach another host, and every redirect that leaves
// the origin (scheme, host and port) of the request it answers, so the bearer token never
// reaches a server it was not meant for. Several threads may run exchanges on one session at
// once.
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

  // Sends the request and returns the final reply, whatever its status. Redirects within the
  // origin are followed, keeping the method; a POST is never turned into a GET, so its 301,
  // 302 or 303 is itself the final reply (and, being no success, fails the caller's exchange
  // instead of passing for a delivered post). A reply body longer than the settings allow
  // fails the exchange. A stop request ends the exchange as cancelled.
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
  std::expected<Reply, HttpClientError> performOnce(Connection& connection, const Attempt& attempt,
                                                    std::stop_token stop) const;

  std::string host_;
  ServerTrust trust_;
  HttpSessionSettings settings_;
};

}  // namespace zv
