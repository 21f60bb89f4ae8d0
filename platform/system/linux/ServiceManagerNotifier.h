#pragma once

#include <chrono>
#include <optional>

namespace platform {

// What a service tells the service manager that started it: that it is ready, that it is
// stopping, and that it is still alive (the manager's watchdog restarts a service that stops
// saying so). Without a service manager (no notification socket) every call does nothing.
class ServiceManagerNotifier {
 public:
  static void ready();
  static void stopping();
  static void alive();
  // How often the manager wants to hear alive(): half its watchdog time, or nothing when it
  // keeps no watchdog for this process.
  static std::optional<std::chrono::microseconds> aliveInterval();
};

}  // namespace platform
