#pragma once

#include <cstdint>
#include <string>

#include "base/config/util/Uuid.h"

namespace zv {

// An id that was asked for and is not (yet) stored as a client item; synchronisation asks the
// server for it again until it arrives.
struct ClientItemUnknown {
  Uuid guid;
  std::int64_t lastRequested = 0;  // milliseconds since 1970, whole seconds times 1000

  // "Client Item Unknown" and one line per field.
  std::string description() const;

  friend bool operator==(const ClientItemUnknown&, const ClientItemUnknown&) = default;
};

}  // namespace zv
