#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/io/UniqueFd.h"
#include "platform/system/ConsoleUser.h"

namespace platform {

// The console user from the login manager: the user of seat0's active session, or nobody when
// the seat has no active session or its session is a greeter's. Changes are read from the login
// manager's monitor.
class LogindConsoleUser final : public ConsoleUserSource {
 public:
  // Whether the login manager keeps seats on this machine.
  static bool available();

  LogindConsoleUser() = default;
  ~LogindConsoleUser() override;

  ConsoleUser current() override;
  bool start(Handler handler) override;
  void stop() override;

 private:
  void run(void* monitor, Handler handler);

  std::mutex mutex_;
  UniqueFd wake_;
  std::thread thread_;
};

}  // namespace platform
