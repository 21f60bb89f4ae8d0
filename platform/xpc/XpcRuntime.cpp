#include "platform/xpc/XpcRuntime.h"

#include <asio/executor_work_guard.hpp>
#include <thread>

namespace platform {
namespace {

constexpr int kThreads = 4;

struct Runtime {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
};

}  // namespace

asio::io_context& XpcRuntime::context() {
  // Never destroyed: connections may still be served while the process exits.
  static Runtime* runtime = [] {
    auto* created = new Runtime();
    for (int index = 0; index < kThreads; ++index)
      std::thread([created] { created->context.run(); }).detach();
    return created;
  }();
  return runtime->context;
}

}  // namespace platform
