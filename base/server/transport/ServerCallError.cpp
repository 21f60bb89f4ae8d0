/*
 * Looks inside the held error: the status code and the not-found case are read from an exchange
 * error, the description from whichever alternative is present.
 */
#include "base/server/transport/ServerCallError.h"

namespace zv {

std::optional<int> ServerCallError::responseCode() const {
  const auto* error = httpClientError();
  return error ? error->responseCode() : std::nullopt;
}

// A ClientRequestError held directly gives false whatever its code; it counts only when nested in
// an exchange error.
bool ServerCallError::isItemNotFound() const {
  const auto* error = httpClientError();
  return error && error->clientRequestError() &&
         error->clientRequestError()->code == ClientRequestError::Code::ItemNotFound;
}

std::string ServerCallError::description() const {
  return std::visit([](const auto& error) { return error.description(); }, value_);
}

}  // namespace zv
