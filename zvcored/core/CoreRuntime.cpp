#include "zvcored/core/CoreRuntime.h"

#include <asio/executor_work_guard.hpp>
#include <thread>

namespace zv {
namespace {

constexpr int kManagerThreads = 2;

}  // namespace

asio::io_context& CoreRuntime::main() {
  static auto* context = new asio::io_context(1);  // never destroyed: it runs until the end
  return *context;
}

asio::io_context& CoreRuntime::managers() {
  static asio::io_context* context = [] {
    auto* created = new asio::io_context();  // never destroyed, like its threads
    auto* guard =
        new asio::executor_work_guard<asio::io_context::executor_type>(created->get_executor());
    (void)guard;
    for (int i = 0; i < kManagerThreads; ++i) std::thread([created] { created->run(); }).detach();
    return created;
  }();
  return *context;
}

}  // namespace zv
