#pragma once

#include <expected>
#include <functional>
#include <system_error>

namespace platform {

// The threads of this layer that no owner joins: a connection's own reader and a listener's
// caller checks. A thread that says it is done (a latch opened, a count lowered) still runs a
// few instructions of this layer's code before it ends, which matters to a copy of the layer
// loaded into a host as a plug-in: the host unmaps that code when it unloads it. So each thread
// is joined, by the next one of them to end or by joinAll(), and none is left detached.
class XpcThreads {
 public:
  // Runs the work on a new thread of that name (at most 15 characters); the cause when no
  // thread can be had.
  static std::expected<void, std::error_code> start(const char* name,
                                                    std::move_only_function<void()> work);
  // Returns once every thread started here has ended, all but the calling one when it is one
  // of them. It waits for threads still at their work too: their owners end them first.
  static void joinAll();
};

}  // namespace platform
