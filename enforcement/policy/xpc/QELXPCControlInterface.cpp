#include "enforcement/policy/xpc/QELXPCControlInterface.h"

#include <fmt/format.h>

#include "base/config/names/Constants.h"

namespace qel {

std::string QELXPCControlInterface::serviceId() {
  return fmt::format("{}.{}.xpc", zv::Constants::ZVCore::subject, zv::Constants::ZVQELDaemon::name);
}

std::string QELXPCNotifierInterface::utilityServiceId() {
  return "com.velmora.qelgui.utility.service";
}

}  // namespace qel
