#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// The name the console user has while nobody is logged in at the console (a greeter, or no
// session at all).
inline constexpr std::string_view kNoConsoleUser = "loginwindow";

struct ConsoleUser {
  std::string name{kNoConsoleUser};
  uid_t uid = 0;
  gid_t gid = 0;

  bool nobody() const { return name == kNoConsoleUser; }
  friend bool operator==(const ConsoleUser&, const ConsoleUser&) = default;
};

// Who sits at the machine's console, and news of each change. It stands in for the dynamic
// store's console-user key: a change is reported when the user's name differs from the one seen
// last, never for the user already there when watching starts.
class ConsoleUserSource {
 public:
  using Handler = std::function<void(const ConsoleUser&)>;

  virtual ~ConsoleUserSource() = default;

  // The console user now.
  virtual ConsoleUser current() = 0;
  // Starts reporting changes to the handler, on the source's own thread; false when it cannot
  // watch (the process then runs on without the news). Once only.
  virtual bool start(Handler handler) = 0;
  // Stops reporting; no handler runs once it returns. Never call it from the handler.
  virtual void stop() = 0;

  // The login manager's sessions when it runs, the login records otherwise.
  static std::unique_ptr<ConsoleUserSource> system();
};

}  // namespace platform
