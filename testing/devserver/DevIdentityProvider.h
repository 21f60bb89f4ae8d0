#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/devserver/DevServer.h"

namespace devserver {

// An identity provider's authorization code flow with PKCE on the development server, under
// "/idp/oauth2/v2.0/": "authorize" checks the client id, that the redirect is a loopback one and
// that a S256 challenge came, records "max_age", and sends the browser back with a one-time
// code (or with "access_denied"); "token" takes the code once, checks the client, the redirect
// and the verifier against the challenge, and answers a token whose claims the test sets.
class DevIdentityProvider {
 public:
  struct Claims {
    std::optional<long long> authTime, issuedAt, expiresAt;
    std::string username = "ada@example.test";
    long long expiresIn = 3600;
  };

  DevIdentityProvider(DevServer& server, std::string clientId);

  // The authority to configure: "<server>/idp".
  std::string authority() const;
  void setClaims(Claims claims);
  // Every sign-in is refused by the user from now on.
  void setDenying(bool deny);
  std::vector<std::string> maxAges() const;
  int tokensIssued() const;

 private:
  struct Pending {
    std::string challenge, redirectUri, clientId;
  };
  void authorize(const httplib::Request& request, httplib::Response& response);
  void token(const httplib::Request& request, httplib::Response& response);

  DevServer& server_;
  const std::string clientId_;
  mutable std::mutex mutex_;
  Claims claims_;
  bool denying_ = false;
  std::vector<std::string> maxAges_;
  std::map<std::string, Pending> codes_;
  int tokensIssued_ = 0;
};

}  // namespace devserver
