#pragma once

#include <cstdint>

namespace zv {

// The kind of window an advanced message describes.
enum class AdvancedMessageType : std::int64_t {
  denied = 0,
  warning = 1,
  justification = 2,
  justificationNoContinue = 3,
  approvalRequest = 4,
  authenticationRequest = 5,
};

// The case with that raw value; every other value, negative ones included, is `denied`.
AdvancedMessageType advancedMessageType(std::int64_t rawValue);

}  // namespace zv
