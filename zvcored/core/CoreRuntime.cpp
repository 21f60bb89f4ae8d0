#include "zvcored/core/CoreRuntime.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/triggers/RepeatingTimer.h"

namespace zv {
namespace {

constexpr int kServiceCallThreads = 4;

// Every manager thread's context, for the orderly stop to wait on.
std::mutex contextsMutex;
std::vector<asio::io_context*>& managerContexts() {
  static auto* contexts = new std::vector<asio::io_context*>();  // like the contexts themselves
  return *contexts;
}

}  // namespace

asio::io_context& CoreRuntime::main() {
  static auto* context = new asio::io_context(1);  // never destroyed: it runs until the end
  return *context;
}

asio::any_io_executor CoreRuntime::ownThread() {
  auto* context = new asio::io_context(1);  // never destroyed, like its thread
  // The guard keeps the thread's loop running while the manager has nothing to do.
  new asio::executor_work_guard<asio::io_context::executor_type>(context->get_executor());
  std::thread([context] { context->run(); }).detach();
  {
    std::lock_guard lock(contextsMutex);
    managerContexts().push_back(context);
  }
  return context->get_executor();
}

bool CoreRuntime::stop(std::chrono::milliseconds limit) {
  RepeatingTimer::holdAllTicks();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::future<void>> finished;
  {
    std::lock_guard lock(contextsMutex);
    for (auto* context : managerContexts()) {
      // Runs once the handler under way, and those queued before it, have returned.
      auto done = std::make_shared<std::promise<void>>();
      finished.push_back(done->get_future());
      asio::post(*context, [done] { done->set_value(); });
    }
  }
  bool allFinished = true;
  for (auto& one : finished)
    allFinished = one.wait_until(deadline) == std::future_status::ready && allFinished;
  return allFinished;
}

asio::io_context& CoreRuntime::serviceCalls() {
  static asio::io_context* context = [] {
    auto* created = new asio::io_context();  // never destroyed, like its threads
    new asio::executor_work_guard<asio::io_context::executor_type>(created->get_executor());
    for (int i = 0; i < kServiceCallThreads; ++i)
      std::thread([created] { created->run(); }).detach();
    return created;
  }();
  return *context;
}

}  // namespace zv
