/*
 * Turns rights-database status codes into short text; a code other than the four named ones is
 * shown by number, as in "status -1".
 */
#include "platform/authorization/AuthorizationStatus.h"

#include <fmt/format.h>

namespace platform {

std::string AuthorizationStatus::message(std::int32_t status) {
  switch (status) {
    case Success:
      return "success";
    case InvalidRight:
      return "invalid right name";
    case RightNotFound:
      return "right not found";
    case Internal:
      return "rights database damaged or not writable";
    default:
      return fmt::format("status {}", status);
  }
}

}  // namespace platform
