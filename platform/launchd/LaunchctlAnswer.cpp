/*
 * Puts statuses into words; 113 is handled before strerror, which on Linux would call it an
 * unreachable host.
 */
#include "platform/launchd/LaunchctlAnswer.h"

#include <cstring>

namespace platform {

std::string LaunchctlAnswer::statusText(int status) {
  if (status == kNotLoaded) return "Could not find specified service";
  return std::strerror(status);
}

std::string LaunchctlAnswer::description() const {
  return std::to_string(status) + ": " + errorText;
}

}  // namespace platform
