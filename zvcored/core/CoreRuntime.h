#pragma once

#include <asio/io_context.hpp>

namespace zv {

// The core daemon's threads. The main context is the main thread's loop: the start-up runs on
// it, and it runs for the life of the process. The managers' context is a small pool on which
// each manager serialises its own state on a strand of its own.
class CoreRuntime {
 public:
  static asio::io_context& main();
  // Started on first use, never stopped: the process's end stops it.
  static asio::io_context& managers();
};

}  // namespace zv
