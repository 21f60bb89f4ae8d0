#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/plist/PropertyList.h"

namespace platform {

// The rights database that elevation requests are decided by: one definition (a dictionary of
// property-list values) per right or rule name. Each call stands alone; statuses are those of
// AuthorizationStatus. The rule evaluator that reads these definitions is not part of it.
class AuthorizationDatabase {
 public:
  using Definition = PlistValue::Dictionary;

  virtual ~AuthorizationDatabase() = default;

  // The right's definition; RightNotFound when it has none, another negative status when the
  // database cannot be read.
  virtual std::expected<Definition, std::int32_t> rightGet(const std::string& right) const = 0;
  // Adds or replaces the right's definition.
  virtual std::int32_t rightSet(const std::string& right, const Definition& definition) = 0;
  // RightNotFound when there was none to remove.
  virtual std::int32_t rightRemove(const std::string& right) = 0;
  // Why the database as a whole cannot be read, naming it; nothing when it can. A missing
  // database is an empty one, which can. While it cannot, no call answers RightNotFound.
  virtual std::optional<std::string> unreadable() const = 0;
};

}  // namespace platform
