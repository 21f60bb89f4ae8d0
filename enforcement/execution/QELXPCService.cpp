/*
 * Renders a service record as one line of text with its fields.
 */
#include "enforcement/execution/QELXPCService.h"

#include <fmt/format.h>

namespace qel {

std::string QELXPCService::description() const {
  return fmt::format("<QELXPCService name={} pid={} requestorPid={}>", name_, pid_, requestorPid_);
}

}  // namespace qel
