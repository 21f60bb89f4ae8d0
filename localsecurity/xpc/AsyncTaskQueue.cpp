/*
 * Runs posted work on a one-thread asio pool, whose join drains what was posted and ends the
 * thread.
 */
#include "localsecurity/xpc/AsyncTaskQueue.h"

#include <asio/post.hpp>

namespace zv::localsecurity {

AsyncTaskQueue::~AsyncTaskQueue() { finish(); }

void AsyncTaskQueue::add(std::function<void()> operation) {
  asio::post(worker_, std::move(operation));
}

void AsyncTaskQueue::finish() { worker_.join(); }

}  // namespace zv::localsecurity
