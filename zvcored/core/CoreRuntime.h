#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>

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
  // Where each call of the two services runs as its own task, so that a slow call (a server
  // exchange, a log export) never holds up another, nor a manager that waits on one.
  static asio::io_context& serviceCalls();
};

}  // namespace zv
