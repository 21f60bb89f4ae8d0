/*
 * Passes state messages to the service manager through sd_notify, with 0 so that the notification
 * socket stays in the environment for later calls.
 */
#include "platform/system/linux/ServiceManagerNotifier.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace platform {

void ServiceManagerNotifier::ready() { sd_notify(0, "READY=1"); }

void ServiceManagerNotifier::stopping() { sd_notify(0, "STOPPING=1"); }

void ServiceManagerNotifier::alive() { sd_notify(0, "WATCHDOG=1"); }

std::optional<std::chrono::microseconds> ServiceManagerNotifier::aliveInterval() {
  std::uint64_t watchdog = 0;
  if (sd_watchdog_enabled(0, &watchdog) <= 0 || watchdog == 0) return std::nullopt;
  // Half the limit leaves room for a late call: 30 s gives 15 s.
  return std::chrono::microseconds(watchdog / 2);
}

}  // namespace platform
