#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/Logger.h"

namespace trelvan {

// Switches off browser extensions that policy forbids by scripting Safari's settings window:
// the script runs through a runner program that reads it from standard input ("-") and answers
// on standard output, one run at a time on a queue of its own ("com.velmora.zv.safari-automation",
// made on first use). A desktop without user-interface scripting has no runner: nothing is
// started and the answer is the script's own where Safari does not run.
class SafariAutomation {
 public:
  struct Options {
    // The script runner; none where the desktop cannot be scripted.
    std::optional<std::filesystem::path> runner;
    // A run that takes longer is ended and tried again later (the script's own waits add up to
    // about 19 s).
    std::chrono::milliseconds timeLimit{std::chrono::seconds(60)};
  };
  // Whether the run should be tried again.
  using Reply = std::function<void(bool tryAgain)>;

  explicit SafariAutomation(Options options);
  // Waits for the run under way; runs not yet started are dropped with their replies.
  ~SafariAutomation();
  SafariAutomation(const SafariAutomation&) = delete;
  SafariAutomation& operator=(const SafariAutomation&) = delete;

  // No names: no at once. Otherwise the script for the names runs on the queue, then the reply
  // with its outcome.
  void disableExtensionsNamed(const std::vector<std::string>& names, Reply reply);
  // Runs the script now, on the caller's thread; true when the run should be tried again
  // (Safari not ready, the runner failed or could not be started).
  bool runSafariDisableScript(const std::string& script, const std::string& label) const;

 private:
  asio::io_context& queue();

  const Options options_;
  platform::Logger log_{"com.velmora.qel", "notificationmanager"};
  std::mutex queueMutex_;
  std::unique_ptr<asio::io_context> queue_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
};

}  // namespace trelvan
