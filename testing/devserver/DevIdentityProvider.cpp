/*
 * Answers the two requests of a browser sign-in on routes it registers with the shared server. An
 * accepted authorize request stores its challenge, redirect and client id under a fresh random
 * code; the token request takes that entry out, compares it with what the client sends and only
 * then builds the claims. Handlers and the test's setters and getters share one mutex. Claims are
 * read when the token is made, so a change after the browser step still counts for that sign-in.
 */
#include "testing/devserver/DevIdentityProvider.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

namespace devserver {
namespace {

// Shifts bytes in from the right and emits a character for every six bits, without "=" padding.
// Bits already emitted stay in the upper part of the word until they are shifted out; the mask
// with 63 hides them. The single byte 0xFF gives 63 and then the left-over bits 11, padded to
// 110000 = 48, so "_w".
std::string base64Url(const unsigned char* bytes, std::size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string text;
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < size; ++i) {
    bits = (bits << 8) | bytes[i];
    count += 8;
    while (count >= 6) {
      count -= 6;
      text += kAlphabet[(bits >> count) & 63];
    }
  }
  if (count > 0) text += kAlphabet[(bits << (6 - count)) & 63];
  return text;
}
std::string base64Url(const std::string& text) {
  return base64Url(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// 18 bytes are 144 bits, exactly 24 characters with none left over, and the alphabet needs no
// escaping in the redirect's query.
std::string randomCode() {
  unsigned char bytes[18];
  RAND_bytes(bytes, sizeof bytes);
  return base64Url(bytes, sizeof bytes);
}

std::string jwt(const nlohmann::json& claims) {
  return base64Url(std::string(R"({"alg":"none","typ":"JWT"})")) + "." + base64Url(claims.dump()) +
         ".unsigned";
}

}  // namespace

DevIdentityProvider::DevIdentityProvider(DevServer& server, std::string clientId)
    : server_(server), clientId_(std::move(clientId)) {
  // The path is matched as a regular expression, hence the escaped dot. Both handlers keep this
  // pointer and the server offers no way to remove a route, so this object must live as long as
  // requests can arrive.
  server_.handle("GET", "/idp/oauth2/v2\\.0/authorize",
                 [this](const auto& request, auto& response) { authorize(request, response); });
  server_.handle("POST", "/idp/oauth2/v2\\.0/token",
                 [this](const auto& request, auto& response) { token(request, response); });
}

std::string DevIdentityProvider::authority() const { return server_.baseUrl() + "/idp"; }

void DevIdentityProvider::setClaims(Claims claims) {
  std::lock_guard lock(mutex_);
  claims_ = std::move(claims);
}

void DevIdentityProvider::setDenying(bool deny) {
  std::lock_guard lock(mutex_);
  denying_ = deny;
}

std::vector<std::string> DevIdentityProvider::maxAges() const {
  std::lock_guard lock(mutex_);
  return maxAges_;
}

int DevIdentityProvider::tokensIssued() const {
  std::lock_guard lock(mutex_);
  return tokensIssued_;
}

void DevIdentityProvider::authorize(const httplib::Request& request, httplib::Response& response) {
  const auto redirect = request.get_param_value("redirect_uri");
  // A request that fails here gets a plain 400, not a redirect, since the redirect address itself
  // may be what is wrong. It leaves no code and no recorded "max_age".
  if (request.get_param_value("client_id") != clientId_ ||
      !redirect.starts_with("http://127.0.0.1:") ||
      request.get_param_value("code_challenge").empty() ||
      request.get_param_value("code_challenge_method") != "S256" ||
      request.get_param_value("response_type") != "code") {
    response.status = 400;
    response.set_content("invalid_request", "text/plain");
    return;
  }
  const auto state = httplib::detail::encode_query_param(request.get_param_value("state"));
  std::lock_guard lock(mutex_);
  // Recorded before the denial is looked at, so refused sign-ins count too; a request without the
  // parameter adds an empty string.
  maxAges_.push_back(request.get_param_value("max_age"));
  std::string location;
  if (denying_) {
    location = redirect + "?error=access_denied&error_description=denied&state=" + state;
  } else {
    const auto code = randomCode();
    codes_[code] = {request.get_param_value("code_challenge"), redirect, clientId_};
    location = redirect + "?code=" + code + "&state=" + state;
  }
  response.status = 302;
  response.set_header("Location", location);
}

void DevIdentityProvider::token(const httplib::Request& request, httplib::Response& response) {
  httplib::Params form;
  httplib::detail::parse_query_text(request.body, form);
  const auto value = [&](const char* name) {
    const auto found = form.find(name);
    return found == form.end() ? std::string() : found->second;
  };
  std::lock_guard lock(mutex_);
  const auto pending = codes_.find(value("code"));
  if (pending == codes_.end()) {
    response.status = 400;
    response.set_content(R"({"error":"invalid_grant"})", "application/json");
    return;
  }
  // Copied because the erase below invalidates the iterator. The erase comes before the checks, so
  // a wrong verifier uses up the code as well.
  const auto expected = pending->second;
  codes_.erase(pending);  // a code is good once
  const auto verifier = value("code_verifier");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  if (value("grant_type") != "authorization_code" || value("client_id") != expected.clientId ||
      value("redirect_uri") != expected.redirectUri ||
      base64Url(digest, sizeof digest) != expected.challenge) {
    response.status = 400;
    response.set_content(R"({"error":"invalid_grant","error_description":"verifier"})",
                         "application/json");
    return;
  }
  nlohmann::json claims = {{"preferred_username", claims_.username}};
  // A claim the test has not set is left out of the token altogether, not sent as null.
  if (claims_.authTime) claims["auth_time"] = *claims_.authTime;
  if (claims_.issuedAt) claims["iat"] = *claims_.issuedAt;
  if (claims_.expiresAt) claims["exp"] = *claims_.expiresAt;
  ++tokensIssued_;
  response.set_content(nlohmann::json{{"access_token", jwt(claims)},
                                      {"token_type", "Bearer"},
                                      {"expires_in", claims_.expiresIn},
                                      {"id_token", jwt({{"preferred_username", claims_.username}})}}
                           .dump(),
                       "application/json");
}

}  // namespace devserver
