#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Status codes of the rights database, with the values authorization statuses have elsewhere so
// that logged codes mean the same everywhere.
struct AuthorizationStatus {
  static constexpr std::int32_t Success = 0;
  // An empty right name.
  static constexpr std::int32_t InvalidRight = -60001;
  // The right (or rule) has no definition.
  static constexpr std::int32_t RightNotFound = -60005;
  // The database cannot be read (damaged, not a dictionary of definitions, not safely owned) or
  // cannot be written; a damaged database is never replaced.
  static constexpr std::int32_t Internal = -60008;

  static std::string message(std::int32_t status);
};

}  // namespace platform
