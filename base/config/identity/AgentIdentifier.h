#pragma once

#include <optional>
#include <string>

#include "base/config/util/Uuid.h"

namespace zv {

// The agent's GUID: a given value unless it is absent or all zeros, else the platform UUID,
// else a random GUID (which the caller may persist or not).
class AgentIdentifier {
 public:
  // This machine's identifier.
  AgentIdentifier();
  // A refused value is logged (without the caller's source location, which means nothing to
  // an administrator).
  explicit AgentIdentifier(std::optional<Uuid> value);

  const Uuid& uuidValue() const { return uuidValue_; }
  std::string uuidString() const { return uuidValue_.uuidString(); }
  std::string guidString() const { return uuidValue_.guidString(); }

  friend bool operator==(const AgentIdentifier&, const AgentIdentifier&) = default;

 private:
  static Uuid machineIdentifier();

  Uuid uuidValue_;
};

}  // namespace zv
