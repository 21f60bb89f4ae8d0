/*
 * Holds a user set by hand and passes a change of name straight to the handler, if one is
 * registered.
 */
#include "platform/system/scripted/ScriptedConsoleUser.h"

namespace platform {

ConsoleUser ScriptedConsoleUser::current() {
  std::lock_guard lock(mutex_);
  return current_;
}

bool ScriptedConsoleUser::start(Handler handler) {
  std::lock_guard lock(mutex_);
  if (handler_) return false;
  handler_ = std::move(handler);
  return true;
}

void ScriptedConsoleUser::stop() {
  std::lock_guard lock(mutex_);
  handler_ = nullptr;
}

void ScriptedConsoleUser::setConsoleUser(ConsoleUser user) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    if (user.name == current_.name) return;
    current_ = user;
    handler = handler_;
  }
  // Called after the lock is released, so a handler can call current() or stop() without a
  // deadlock.
  if (handler) handler(user);
}

}  // namespace platform
