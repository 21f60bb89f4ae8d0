/*
 * Gives listeners and callers one source for service names and protocol descriptions, so the two
 * ends of a connection agree. The functions are static and keep no state between calls.
 */
#include "enforcement/policy/xpc/QELXPCControlInterface.h"

#include <fmt/format.h>

#include "base/config/names/Constants.h"
#include "enforcement/policy/xpc/QELDaemonControlXPC.h"
#include "enforcement/policy/xpc/QELNotifierXPC.h"
#include "enforcement/policy/xpc/QELUtilityXPC.h"

namespace qel {

std::string QELXPCControlInterface::serviceId() {
  // The subject QV7K2M9XLA and the name com.quarvent.qeld give "QV7K2M9XLA.com.quarvent.qeld.xpc".
  // Callers look the service up by this string, so both constants are part of the contract.
  return fmt::format("{}.{}.xpc", zv::Constants::ZVCore::subject, zv::Constants::ZVQELDaemon::name);
}

platform::XpcInterface QELXPCControlInterface::controlInterface() {
  return platform::XpcInterface::of<QELDaemonControlXPC>();
}

platform::XpcInterface QELXPCNotifierInterface::notifierInterface() {
  return platform::XpcInterface::of<QELNotifierXPC>();
}

platform::XpcInterface QELXPCNotifierInterface::utilityInterface() {
  return platform::XpcInterface::of<QELUtilityXPC>();
}

platform::XpcInterface QELXPCWrenfieldInterface::jitModeInterface() {
  return platform::XpcInterface::of<QELJITModeXPCProtocol>();
}

std::string QELXPCNotifierInterface::utilityServiceId() {
  return "com.velmora.qelgui.utility.service";
}

}  // namespace qel
