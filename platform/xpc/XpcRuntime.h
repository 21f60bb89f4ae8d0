#pragma once

#include <asio/io_context.hpp>

namespace platform {

// The event loop that carries every connection of the process: a few threads shared by all
// connections, each connection serialised on a strand of its own. Started on first use; a
// program leaves it to the process's end to stop it.
class XpcRuntime {
 public:
  // Held by each object that works on the loop (a connection, a listener), from before its
  // first use of the loop until after its last: the loop is freed only while none is held.
  class Use {
   public:
    Use();
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
  };

  static asio::io_context& context();
  // Ends the loop's threads and this layer's own (XpcThreads), and returns once none runs any
  // more; when no connection or listener is left, it also frees the loop and its descriptors.
  // The next use starts the loop again (a new one when it was freed), and work still queued
  // then runs. For a copy of this layer loaded into a host as a plug-in, whose code goes away
  // when the host unloads it, once the copy has ended its connections. Called from the loop
  // itself, it only stops it.
  static void stop();
};

}  // namespace platform
