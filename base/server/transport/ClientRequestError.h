#pragma once

#include <string>

namespace zv {

// The request layer's own failures: a request that cannot be built, and a reply that means the
// item asked for does not exist.
struct ClientRequestError {
  enum class Code { InvalidUrl, ItemNotFound, BearerTokenMissing, UnknownError };
  Code code;

  std::string description() const;
  friend bool operator==(const ClientRequestError&, const ClientRequestError&) = default;
};

}  // namespace zv
