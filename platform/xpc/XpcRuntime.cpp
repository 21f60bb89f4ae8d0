#include "platform/xpc/XpcRuntime.h"

#include <pthread.h>

#include <asio/executor_work_guard.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/xpc/XpcThreads.h"

namespace platform {
namespace {

constexpr int kThreads = 4;
// Handlers one stop() runs at most on its own thread: enough for every closing a layer with no
// connection left still has queued, and a bound for a layer that keeps posting work.
constexpr int kDrainedHandlers = 4096;

// The thread that runs the stopped loop's last handlers: a handler that asks for the loop then
// gets it as it is instead of starting its threads again.
thread_local bool drainingHere = false;

struct Runtime {
  std::unique_ptr<asio::io_context> context = std::make_unique<asio::io_context>();
  std::mutex mutex;
  std::atomic<bool> running = false;
  std::atomic<std::size_t> uses = 0;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;

  void startLocked() {
    if (running.load()) return;
    if (!context) context = std::make_unique<asio::io_context>();
    context->restart();
    work.emplace(context->get_executor());
    for (int index = 0; index < kThreads; ++index)
      threads.emplace_back([this] {
        ::pthread_setname_np(::pthread_self(), "xpc-loop");
        context->run();
      });
    running.store(true, std::memory_order_release);
  }

  // Whether the calling thread is one of the loop's own.
  bool stopLoop() {
    // The loop's threads see it running until they are joined, so none of them waits here.
    std::lock_guard lock(mutex);
    bool fromLoop = false;
    if (!running.load()) return fromLoop;
    work.reset();
    context->stop();
    const auto self = std::this_thread::get_id();
    for (auto& thread : threads) {
      if (thread.get_id() == self) {
        fromLoop = true;
        thread.detach();
      } else {
        thread.join();
      }
    }
    threads.clear();
    running.store(false);
    return fromLoop;
  }

  // Runs, on the calling thread, the handlers the stopped loop still has ready: a closed
  // listener's cancelled accept, a connection's closing. They hold the last references to
  // connections and listeners that have ended, which go with them.
  void drain() {
    drainingHere = true;
    context->restart();
    for (int ran = 0; ran < kDrainedHandlers && context->poll_one() > 0; ++ran) {
    }
    drainingHere = false;
  }
};

// Never destroyed: connections may still be served while the process exits.
Runtime& runtime() {
  static auto* shared = new Runtime();
  return *shared;
}

}  // namespace

XpcRuntime::Use::Use() { ++runtime().uses; }

XpcRuntime::Use::~Use() { --runtime().uses; }

asio::io_context& XpcRuntime::context() {
  auto& shared = runtime();
  if (!shared.running.load(std::memory_order_acquire) && !drainingHere) {
    std::lock_guard lock(shared.mutex);
    shared.startLocked();
  }
  return *shared.context;
}

void XpcRuntime::stop() {
  auto& shared = runtime();
  if (shared.stopLoop()) return;
  // A reader or a check may still start the loop again before it ends.
  XpcThreads::joinAll();
  shared.stopLoop();
  if (shared.uses.load() > 0) {
    std::lock_guard lock(shared.mutex);
    if (!shared.running.load()) shared.drain();
  }
  std::lock_guard lock(shared.mutex);
  // Nothing is left to use the loop or to run: its queued work goes with it.
  if (!shared.running.load() && shared.uses.load() == 0) shared.context.reset();
}

}  // namespace platform
