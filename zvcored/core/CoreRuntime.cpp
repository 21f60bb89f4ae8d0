#include "zvcored/core/CoreRuntime.h"

#include <asio/executor_work_guard.hpp>
#include <thread>

namespace zv {
namespace {

constexpr int kServiceCallThreads = 4;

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
  return context->get_executor();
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
