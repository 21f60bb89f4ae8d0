#pragma once

#include <optional>
#include <string>
#include <variant>

#include "base/server/transport/AgentClientRequestError.h"
#include "base/server/transport/ClientRequestError.h"
#include "base/server/transport/HttpClientError.h"

namespace zv {

// Whatever a server call can end with: the client could not be built, the request could not be
// built, or the exchange failed. Made implicitly from each, so a call passes its steps' errors
// on unchanged.
class ServerCallError {
 public:
  using Value = std::variant<AgentClientRequestError, ClientRequestError, HttpClientError>;

  ServerCallError(AgentClientRequestError error) : value_(error) {}
  ServerCallError(ClientRequestError error) : value_(error) {}
  ServerCallError(HttpClientError error) : value_(std::move(error)) {}

  const Value& value() const { return value_; }
  const AgentClientRequestError* agentClientRequestError() const {
    return std::get_if<AgentClientRequestError>(&value_);
  }
  const ClientRequestError* clientRequestError() const {
    return std::get_if<ClientRequestError>(&value_);
  }
  const HttpClientError* httpClientError() const { return std::get_if<HttpClientError>(&value_); }

  // The status code of a reply that failed validation.
  std::optional<int> responseCode() const;
  // True for the reply that means the item does not exist.
  bool isItemNotFound() const;

  std::string description() const;

 private:
  Value value_;
};

}  // namespace zv
