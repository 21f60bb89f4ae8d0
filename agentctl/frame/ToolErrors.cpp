/*
 * Converts an XPC error into the tool's own error object and formats it for printing.
 */
#include "agentctl/frame/ToolErrors.h"

#include <fmt/format.h>

namespace zv::agentctl {

ErrorObject ErrorObject::of(const platform::XpcError& error) {
  // standardError stays empty here, so errorMessage prints such an error in its short form,
  // starting with the code in parentheses.
  return {.domain = error.domain, .code = error.code, .description = error.description};
}

std::string ErrorObject::debugDescription() const {
  return fmt::format("Error Domain={} Code={} \"{}\"", domain, code, description);
}

std::string errorMessage(const ErrorObject& error) {
  if (error.standardError)
    return fmt::format("{} ({}: {})", *error.standardError, error.code, error.debugDescription());
  return fmt::format("({}) {}", error.code, error.debugDescription());
}

}  // namespace zv::agentctl
