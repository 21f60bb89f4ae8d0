#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <chrono>

namespace zv {

// The core daemon's threads. The main context is the main thread's loop: the start-up runs on
// it, and it runs for the life of the process. Each manager gets a thread of its own on which
// it serialises its state: managers wait for one another's answers (registration waits for the
// client item store), and on a shared pool such waits could take every thread and stall.
class CoreRuntime {
 public:
  static asio::io_context& main();
  // A new context with one thread, started now and never stopped: the process's end stops it.
  static asio::any_io_executor ownThread();
  // Where the calls of the two services run, each as its own task. These threads are few and
  // every caller shares them, so a call that may take long (a synchronisation, a log export)
  // runs on its manager's own thread instead and answers from there.
  static asio::io_context& serviceCalls();

  // The orderly stop: no timer starts a manager's step from now on, and the call returns once
  // the thread of every manager has finished what it was doing (the step under way, and the
  // transaction inside it), or when `limit` has passed. True when all finished in time.
  static bool stop(std::chrono::milliseconds limit);
};

}  // namespace zv
