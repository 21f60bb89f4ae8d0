/*
 * Maps each failure code to a fixed sentence, which HttpClientError::description() passes on
 * unchanged.
 */
#include "base/server/transport/ClientRequestError.h"

namespace zv {

std::string ClientRequestError::description() const {
  switch (code) {
    case Code::InvalidUrl:
      return "The required URL is invalid.";
    case Code::ItemNotFound:
      return "The requested client item could not be found.";
    case Code::BearerTokenMissing:
      return "The required bearer token is missing.";
    case Code::UnknownError:
      return "An unknown error occurred.";
  }
  // Reached only when `code` holds a value outside the enumerators.
  return "An unknown error occurred.";
}

}  // namespace zv
