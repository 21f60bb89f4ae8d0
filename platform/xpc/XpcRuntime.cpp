#include "platform/xpc/XpcRuntime.h"

#include <pthread.h>

#include <asio/executor_work_guard.hpp>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace platform {
namespace {

constexpr int kThreads = 4;

struct Runtime {
  asio::io_context context;
  std::mutex mutex;
  std::atomic<bool> running = false;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;

  void startLocked() {
    if (running.load()) return;
    context.restart();
    work.emplace(context.get_executor());
    for (int index = 0; index < kThreads; ++index)
      threads.emplace_back([this] {
        ::pthread_setname_np(::pthread_self(), "xpc-loop");
        context.run();
      });
    running.store(true, std::memory_order_release);
  }
};

// Never destroyed: connections may still be served while the process exits.
Runtime& runtime() {
  static auto* shared = new Runtime();
  return *shared;
}

}  // namespace

asio::io_context& XpcRuntime::context() {
  auto& shared = runtime();
  if (!shared.running.load(std::memory_order_acquire)) {
    std::lock_guard lock(shared.mutex);
    shared.startLocked();
  }
  return shared.context;
}

void XpcRuntime::stop() {
  auto& shared = runtime();
  // The loop's threads see it running until they are joined, so none of them waits here.
  std::lock_guard lock(shared.mutex);
  if (!shared.running.load()) return;
  shared.work.reset();
  shared.context.stop();
  const auto self = std::this_thread::get_id();
  for (auto& thread : shared.threads) {
    if (thread.get_id() == self)
      thread.detach();
    else
      thread.join();
  }
  shared.threads.clear();
  shared.running.store(false);
}

}  // namespace platform
