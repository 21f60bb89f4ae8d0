#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/config/util/Uuid.h"

namespace zv {

// A client item's stored password, encrypted by whoever handed it in; one row of the
// ClientItemPassword table.
struct ClientItemPassword {
  Uuid guid;
  std::optional<std::string> passwordHash;
  std::optional<std::string> password;
  std::int64_t lastModified = 0;  // whole seconds since 1970, not milliseconds

  // "Client Item Password" and the id and time; the password and its hash never appear.
  std::string description() const;

  friend bool operator==(const ClientItemPassword&, const ClientItemPassword&) = default;
};

}  // namespace zv
