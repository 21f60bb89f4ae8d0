/*
 * Checks the range before the cast: 4 becomes approvalRequest, 6 becomes denied. A case added
 * after authenticationRequest needs a new upper bound.
 */
#include "base/contracts/actions/AdvancedMessageType.h"

namespace zv {

AdvancedMessageType advancedMessageType(std::int64_t rawValue) {
  if (rawValue < 0 ||
      rawValue > static_cast<std::int64_t>(AdvancedMessageType::authenticationRequest)) {
    return AdvancedMessageType::denied;
  }
  return static_cast<AdvancedMessageType>(rawValue);
}

}  // namespace zv
