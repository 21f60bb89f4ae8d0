#pragma once

#include <functional>

namespace platform {

// The threads this copy of the platform layer starts for work of its own that ends by itself
// (a connection's reader, a listener's caller checks). They are kept joinable rather than
// detached, so that a copy loaded into a host as a plug-in can wait until none of them runs its
// code any more before the host unloads it; a thread that has ended is joined by the next start.
// At the process's exit the ones still running are left to the exit.
class BackgroundThreads {
 public:
  // Runs the work on a new thread with that name (at most 15 bytes shown). Throws
  // std::system_error, as std::thread does, when no thread can be had.
  static void start(const char* name, std::function<void()> work);
  // Returns once every thread started so far, and every one they start meanwhile, has ended;
  // called from one of them, it does not wait for itself.
  static void joinAll();
};

}  // namespace platform
