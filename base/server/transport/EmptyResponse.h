#pragma once

namespace zv {

// The reply type of an exchange whose reply is not read: an empty 204 or 205 reply gives it,
// and so does any JSON value.
struct EmptyResponse {
  friend bool operator==(const EmptyResponse&, const EmptyResponse&) = default;
};

}  // namespace zv
