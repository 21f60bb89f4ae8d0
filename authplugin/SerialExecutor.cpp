/*
 * Drives an asio context on one dedicated thread, with a work guard that keeps the loop running
 * while nothing is queued.
 */
#include "authplugin/SerialExecutor.h"

#include <asio/post.hpp>

namespace authplugin {

SerialExecutor::SerialExecutor()
    : guard_(asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}

// Work not yet started is dropped and the running piece is waited for, so the executor must not be
// destroyed from its own thread.
SerialExecutor::~SerialExecutor() {
  guard_.reset();
  context_.stop();
  thread_.join();
}

void SerialExecutor::post(std::function<void()> work) { asio::post(context_, std::move(work)); }

std::shared_ptr<asio::steady_timer> SerialExecutor::postAfter(std::chrono::milliseconds delay,
                                                              std::function<void()> work) {
  auto timer = std::make_shared<asio::steady_timer>(context_, delay);
  timer->async_wait([work = std::move(work)](const std::error_code& error) {
    if (!error) work();
  });
  return timer;
}

}  // namespace authplugin
