/*
 * Follows the active session of one seat through the login manager. current() asks anew each time;
 * start() opens a monitor and an eventfd and starts a thread that sleeps in poll() on both. The
 * handler runs on that thread, and only when the user's name differs from the last one seen.
 * stop() writes to the eventfd and joins, after which start() can be used again.
 */
#include "platform/system/linux/LogindConsoleUser.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/system/linux/ConsoleUserNames.h"

namespace platform {
namespace {

constexpr const char* kConsoleSeat = "seat0";

// Frees what the login library handed out.
struct FreeText {
  char* text = nullptr;
  ~FreeText() { std::free(text); }
};

}  // namespace

bool LogindConsoleUser::available() {
  std::error_code error;
  return std::filesystem::is_directory("/run/systemd/seats", error);
}

LogindConsoleUser::~LogindConsoleUser() { stop(); }

ConsoleUser LogindConsoleUser::current() {
  FreeText session;
  uid_t uid = 0;
  if (sd_seat_get_active(kConsoleSeat, &session.text, &uid) < 0 || session.text == nullptr)
    return {};
  FreeText sessionClass;
  if (sd_session_get_class(session.text, &sessionClass.text) < 0 || sessionClass.text == nullptr ||
      std::strcmp(sessionClass.text, "user") != 0)
    return {};
  return consoleUserForUid(uid);
}

bool LogindConsoleUser::start(Handler handler) {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return false;
  sd_login_monitor* monitor = nullptr;
  if (sd_login_monitor_new(nullptr, &monitor) < 0) return false;
  // A new eventfd for each start, so that the count left by an earlier stop() doesn't end the new
  // thread at once.
  wake_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!wake_) {
    // Only a started thread takes over the monitor and releases it at the end of run(); here it is
    // still ours to release.
    sd_login_monitor_unref(monitor);
    return false;
  }
  thread_ = std::thread([this, monitor, handler = std::move(handler)] { run(monitor, handler); });
  return true;
}

void LogindConsoleUser::run(void* opaque, Handler handler) {
  auto* monitor = static_cast<sd_login_monitor*>(opaque);
  // The monitor exists before this first look, so a change that comes right after it still wakes
  // poll().
  auto last = current();
  pollfd watched[] = {{sd_login_monitor_get_fd(monitor), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  for (;;) {
    watched[0].events = static_cast<short>(sd_login_monitor_get_events(monitor));
    if (::poll(watched, 2, -1) < 0 && errno != EINTR) break;
    if (watched[1].revents) break;
    if (!watched[0].revents) continue;
    // Without the flush the descriptor would stay readable and poll() would return at once, again
    // and again.
    sd_login_monitor_flush(monitor);
    auto now = current();
    if (now.name == last.name) continue;
    last = now;
    handler(now);
  }
  sd_login_monitor_unref(monitor);
}

void LogindConsoleUser::stop() {
  std::lock_guard lock(mutex_);
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

}  // namespace platform
