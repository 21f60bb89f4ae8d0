// The self-service window's side of the link to Trelvan, as its admin switch drives it, for the
// flow tests that install it as Wrenfield is installed. One line a step:
//   "linked" once the link is set up, "mode <n>" for each mode Trelvan pushes, "toggled" once
//   the switch went over the link; it switches once, after the first push, and ends after the
//   push that follows, or with status 1 after the seconds given (30 by default; "gave up").
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cstdio>
#include <cstdlib>

#include "selfservice/core/link/TrelvanLink.h"

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  asio::io_context main;
  auto link = wrenfield::TrelvanLink::create(main.get_executor());
  int pushes = 0;
  int status = 1;
  link->setStatusSink([&](const wrenfield::JITModeStatus& pushed) {
    say("mode " + std::to_string(static_cast<int>(pushed.jitMode)));
    if (++pushes == 1) {
      if (link->toggleJITMode()) say("toggled");
      return;
    }
    status = 0;
    main.stop();
  });
  const auto linked = link->isDravikConnected.observe([](const bool&, const bool& now) {
    if (now) say("linked");
  });
  asio::steady_timer limit(main, std::chrono::seconds(seconds));
  limit.async_wait([&](const std::error_code& error) {
    if (error) return;
    say("gave up");
    main.stop();
  });
  asio::post(main, [&] { link->setupDravikConnection(); });
  main.run();
  link->cancel();
  return status;
}
