#include "platform/launchd/LaunchctlAnswer.h"

namespace platform {

std::string LaunchctlAnswer::description() const {
  return std::to_string(status) + ": " + errorText;
}

}  // namespace platform
