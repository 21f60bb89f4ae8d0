#pragma once

#include <cstdint>

namespace zv::localsecurity {

// The machine's global password policy as the management server reads it, in this order.
// 2147483647 stands where a setting sets no limit.
struct GlobalPasswordPolicy {
  static constexpr std::int32_t kNoLimit = 2147483647;

  std::int32_t minPasswordLength = 0;
  std::int32_t minPasswordAge = 0;  // seconds
  std::int32_t maxPasswordAge = 0;  // seconds
  std::int32_t forceLogoffSeconds = 0;
  std::int32_t passwordHistoryLength = 0;
  std::int32_t lockoutThreshold = 0;          // failed log-ins
  std::int32_t lockoutDuration = 0;           // seconds
  std::int32_t lockoutObservationWindow = 0;  // seconds

  friend bool operator==(const GlobalPasswordPolicy&, const GlobalPasswordPolicy&) = default;
};

}  // namespace zv::localsecurity
