#pragma once

#include <chrono>

namespace wrenfield {

// The waits of the link to the user application, as timing settings: how long its utility
// service has to accept a connection ("wrenfieldLinkAcceptanceWait", 2.0 s) and how long after
// a failed or lost link the next attempt starts ("wrenfieldLinkRetryDelay", 1.0 s).
struct LinkSettings {
  std::chrono::duration<double> acceptanceWait{2.0};
  std::chrono::duration<double> retryDelay{1.0};
  static LinkSettings fromSettings();
};

}  // namespace wrenfield
