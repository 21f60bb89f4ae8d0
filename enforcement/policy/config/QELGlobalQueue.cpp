#include "enforcement/policy/config/QELGlobalQueue.h"

#include <asio/thread_pool.hpp>

namespace qel {

asio::any_io_executor qelGlobalQueue() {
  // Never destroyed: timers may still be armed on it while the process exits.
  static auto* pool = new asio::thread_pool(4);
  return pool->get_executor();
}

}  // namespace qel
