#pragma once

#include <mutex>

#include "platform/system/ConsoleUser.h"

namespace platform {

// A console user that tests set; a change is reported on the setter's thread, like the other
// sources only when the name differs.
class ScriptedConsoleUser final : public ConsoleUserSource {
 public:
  explicit ScriptedConsoleUser(ConsoleUser initial = {}) : current_(std::move(initial)) {}

  ConsoleUser current() override;
  bool start(Handler handler) override;
  void stop() override;

  void setConsoleUser(ConsoleUser user);

 private:
  std::mutex mutex_;
  ConsoleUser current_;
  Handler handler_;
};

}  // namespace platform
