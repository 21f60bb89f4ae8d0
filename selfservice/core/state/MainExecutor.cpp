#include "selfservice/core/state/MainExecutor.h"

#include <asio/thread_pool.hpp>

namespace wrenfield {

asio::any_io_executor backgroundExecutor() {
  // Never destroyed: work still queued at exit (a link waiting for its acceptance) must not
  // find the pool torn down under it, and its threads end with the process.
  static auto* const pool = new asio::thread_pool(4);
  return pool->get_executor();
}

}  // namespace wrenfield
