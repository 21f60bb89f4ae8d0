#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace authplugin {

// The plug-in's main queue: one thread that runs posted work in order, and timers on it.
class SerialExecutor {
 public:
  SerialExecutor();
  ~SerialExecutor();
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  void post(std::function<void()> work);
  // Runs the work after the delay unless the returned timer is cancelled or destroyed first.
  std::shared_ptr<asio::steady_timer> postAfter(std::chrono::milliseconds delay,
                                                std::function<void()> work);

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace authplugin
