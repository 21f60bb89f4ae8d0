#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/config/util/Url.h"
#include "base/server/transport/ClientRequestError.h"
#include "base/server/transport/HttpClientError.h"
#include "base/server/transport/HttpSession.h"
#include "base/server/transport/JsonCoding.h"

namespace zv {

// One JSON exchange with the management server: a GET or a POST to one URL with the agent's
// bearer token, over a session that carries the server-trust rules. Only a 2xx reply succeeds;
// its body is decoded into the requested type. The calling thread waits for the reply; several
// requests may run on one session from several threads at once.
class ClientRequest {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // An absent URL is InvalidUrl; then an absent token is BearerTokenMissing; a missing session
  // is UnknownError.
  static std::expected<ClientRequest, ClientRequestError> make(
      std::shared_ptr<const HttpSession> session, const std::optional<Url>& url,
      const std::optional<std::string>& bearerToken);

  // A single value, or with a list type the reply's JSON array. A single-value reply of status
  // 200 whose body is exactly `null` means the item does not exist: a serialization failure
  // carrying ItemNotFound.
  template <JsonDecodable Reply>
  std::expected<Reply, HttpClientError> getRequest(std::stop_token stop = {}) const;

  // The parameters travel as pretty-printed JSON (a text in them that is not UTF-8 fails the
  // request before anything is sent); the reply decodes as for GET, without the not-found rule.
  template <JsonDecodable Reply, JsonEncodable Parameters>
  std::expected<Reply, HttpClientError> postRequest(const Parameters& parameters,
                                                    std::stop_token stop = {}) const;

  const Url& url() const { return url_; }
  // Exactly one entry: "Authorization" with the bearer token unchanged.
  const Headers& headers() const { return headers_; }
  const std::shared_ptr<const HttpSession>& session() const { return session_; }

 private:
  ClientRequest(std::shared_ptr<const HttpSession> session, Url url, std::string bearerToken);

  // The reply once its status passed: 200 to 299.
  std::expected<HttpResponse, HttpClientError> send(HttpRequest::Method method, std::string body,
                                                    std::stop_token stop) const;
  // Pretty-printed; a text that is not UTF-8 cannot be written.
  static std::expected<std::string, HttpClientError> encodeBody(const nlohmann::ordered_json& json);
  static std::expected<nlohmann::json, HttpClientError> parseBody(const std::string& body);
  template <JsonDecodable Reply>
  static std::expected<Reply, HttpClientError> decodeReply(const HttpResponse& response);

  std::shared_ptr<const HttpSession> session_;
  Url url_;
  Headers headers_;
};

template <JsonDecodable Reply>
std::expected<Reply, HttpClientError> ClientRequest::decodeReply(const HttpResponse& response) {
  if (response.body.empty()) {
    const bool emptyAllowed = response.statusCode == 204 || response.statusCode == 205;
    if constexpr (std::is_same_v<Reply, EmptyResponse>)
      if (emptyAllowed) return EmptyResponse{};
    return std::unexpected(HttpClientError::zeroLengthInput());
  }
  auto json = parseBody(response.body);
  if (!json) return std::unexpected(json.error());
  auto value = JsonCoding<Reply>::decode(*json);
  if (!value) return std::unexpected(HttpClientError::decodingFailed(value.error()));
  return std::move(*value);
}

template <JsonDecodable Reply>
std::expected<Reply, HttpClientError> ClientRequest::getRequest(std::stop_token stop) const {
  auto response = send(HttpRequest::Method::Get, {}, std::move(stop));
  if (!response) return std::unexpected(response.error());
  if constexpr (!isJsonArrayType<Reply>) {
    if (response->statusCode == 200 && response->body == "null")
      return std::unexpected(
          HttpClientError::serializationFailed({ClientRequestError::Code::ItemNotFound}));
  }
  return decodeReply<Reply>(*response);
}

template <JsonDecodable Reply, JsonEncodable Parameters>
std::expected<Reply, HttpClientError> ClientRequest::postRequest(const Parameters& parameters,
                                                                 std::stop_token stop) const {
  auto body = encodeBody(JsonCoding<Parameters>::encode(parameters));
  if (!body) return std::unexpected(body.error());
  auto response = send(HttpRequest::Method::Post, std::move(*body), std::move(stop));
  if (!response) return std::unexpected(response.error());
  return decodeReply<Reply>(*response);
}

}  // namespace zv
