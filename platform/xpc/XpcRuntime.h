#pragma once

#include <asio/io_context.hpp>

namespace platform {

// The event loop that carries every connection of the process: a few threads shared by all
// connections, each connection serialised on a strand of its own. Started on first use and
// never stopped: the process's end stops it.
class XpcRuntime {
 public:
  static asio::io_context& context();
};

}  // namespace platform
