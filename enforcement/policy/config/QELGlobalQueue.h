#pragma once

#include <asio/any_io_executor.hpp>

namespace qel {

// The process's shared pool for work that may run in parallel (timers of many requests), made
// on first use and kept until the process ends.
asio::any_io_executor qelGlobalQueue();

}  // namespace qel
