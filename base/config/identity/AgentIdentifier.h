#pragma once

#include <optional>
#include <source_location>
#include <string>

#include "base/config/util/Uuid.h"

namespace zv {

// The agent's GUID: a given value unless it is absent or all zeros, else the platform UUID,
// else a random GUID (which the caller may persist or not).
class AgentIdentifier {
 public:
  // This machine's identifier.
  AgentIdentifier();
  // The caller's location only appears in the log line written when the value is refused.
  explicit AgentIdentifier(std::optional<Uuid> value,
                           std::source_location caller = std::source_location::current());

  const Uuid& uuidValue() const { return uuidValue_; }
  std::string uuidString() const { return uuidValue_.uuidString(); }
  std::string guidString() const { return uuidValue_.guidString(); }

  friend bool operator==(const AgentIdentifier&, const AgentIdentifier&) = default;

 private:
  static Uuid machineIdentifier();

  Uuid uuidValue_;
};

}  // namespace zv
