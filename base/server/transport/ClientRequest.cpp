/*
 * Carries out the parts of a JSON exchange that do not depend on the reply type: checking the
 * inputs, sending, and converting between JSON and text. The templates in the header call
 * encodeBody before a POST, then send, then parseBody on the reply. Failures are returned as
 * HttpClientError values.
 */
#include "base/server/transport/ClientRequest.h"

#include "base/config/util/JsonReader.h"

namespace zv {

// The token becomes the whole header value, so any scheme word must already be in it.
ClientRequest::ClientRequest(std::shared_ptr<const HttpSession> session, Url url,
                             std::string bearerToken)
    : session_(std::move(session)),
      url_(std::move(url)),
      headers_{{"Authorization", std::move(bearerToken)}} {}

std::expected<ClientRequest, ClientRequestError> ClientRequest::make(
    std::shared_ptr<const HttpSession> session, const std::optional<Url>& url,
    const std::optional<std::string>& bearerToken) {
  if (!url) return std::unexpected(ClientRequestError{ClientRequestError::Code::InvalidUrl});
  if (!bearerToken)
    return std::unexpected(ClientRequestError{ClientRequestError::Code::BearerTokenMissing});
  if (!session) return std::unexpected(ClientRequestError{ClientRequestError::Code::UnknownError});
  return ClientRequest(std::move(session), *url, *bearerToken);
}

std::expected<HttpResponse, HttpClientError> ClientRequest::send(HttpRequest::Method method,
                                                                 std::string body,
                                                                 std::stop_token stop) const {
  HttpRequest request{.method = method, .url = url_, .headers = headers_, .body = std::move(body)};
  // Added to the request's copy of the headers, so headers_ keeps its single entry and the object
  // can be used again.
  if (method == HttpRequest::Method::Post)
    request.headers.emplace_back("Content-Type", "application/json");
  auto response = session_->perform(request, std::move(stop));
  if (!response) return std::unexpected(response.error());
  // A 204 passes and a 304 fails; the error keeps only the status, not the reply's body.
  if (response->statusCode < 200 || response->statusCode > 299)
    return std::unexpected(
        HttpClientError::unacceptableStatusCode(static_cast<int>(response->statusCode)));
  return response;
}

std::expected<std::string, HttpClientError> ClientRequest::encodeBody(
    const nlohmann::ordered_json& json) {
  // dump throws type_error for text that is not valid UTF-8; catching it here keeps the promise of
  // returning errors. The 2 is the indent width.
  try {
    return json.dump(2);
  } catch (const nlohmann::json::type_error& error) {
    return std::unexpected(HttpClientError::parameterEncodingFailed(error.what()));
  }
}

std::expected<nlohmann::json, HttpClientError> ClientRequest::parseBody(const std::string& body) {
  auto json = JsonReader::parse(body);
  if (!json) return std::unexpected(HttpClientError::decodingFailed(json.error().description));
  return std::move(*json);
}

}  // namespace zv
