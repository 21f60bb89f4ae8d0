#pragma once

#include <asio/io_context.hpp>

namespace platform {

// The event loop that carries every connection of the process: a few threads shared by all
// connections, each connection serialised on a strand of its own. Started on first use; a
// program leaves it to the process's end to stop it.
class XpcRuntime {
 public:
  static asio::io_context& context();
  // Ends the loop's threads and returns once none runs any more; the next use starts them again,
  // and work still queued then runs. For a copy of this layer loaded into a host as a plug-in,
  // whose code goes away when the host unloads it. Called from the loop itself, it only stops it.
  static void stop();
};

}  // namespace platform
