/*
 * Reads a status and a text out of whichever cause an authorization error holds.
 */
#include "selfservice/core/authorization/AuthorizationProtocol.h"

namespace wrenfield {

std::optional<std::int32_t> AuthorizationError::status() const {
  // A SecurityError with another code yields nothing, as an XpcError or Unexpected does.
  if (const auto* security = std::get_if<zv::SecurityError>(&cause))
    if (security->code() == zv::SecurityError::Code::AuthorizationFailed) return security->status();
  return std::nullopt;
}

std::string AuthorizationError::description() const {
  return std::visit(
      [](const auto& error) -> std::string {
        using E = std::decay_t<decltype(error)>;
        // SecurityError offers description() as a method, the other two as a member.
        if constexpr (std::is_same_v<E, zv::SecurityError>)
          return error.description();
        else
          return error.description;
      },
      cause);
}

}  // namespace wrenfield
