#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <future>
#include <thread>
#include <type_traits>

namespace wrenfield_tests {

// The application's main executor in a test: an io_context on a thread of its own. Tests touch
// the state only through run(), as the window does from its event loop.
class MainLoop {
 public:
  MainLoop() : thread_([this] { context_.run(); }) {}
  ~MainLoop() {
    work_.reset();
    context_.stop();
    thread_.join();
  }

  asio::any_io_executor executor() { return context_.get_executor(); }

  // Runs the function on the main executor and waits for its result.
  template <typename F>
  auto run(F function) -> std::invoke_result_t<F> {
    std::packaged_task<std::invoke_result_t<F>()> task(std::move(function));
    auto result = task.get_future();
    asio::post(context_, [&task] { task(); });
    return result.get();
  }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
  std::thread thread_;
};

}  // namespace wrenfield_tests
