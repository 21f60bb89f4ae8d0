#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/process/ProcessLister.h"

namespace platform {

// Process names that tests set, with a failure to report instead when one is set; counts the
// questions.
class ScriptedProcessLister final : public ProcessLister {
 public:
  std::expected<bool, std::string> isRunning(const std::string& name) override {
    std::lock_guard lock(mutex_);
    ++asked_;
    if (failure_) return std::unexpected(*failure_);
    return running_.contains(name);
  }

  void setRunning(const std::string& name, bool running) {
    std::lock_guard lock(mutex_);
    if (running)
      running_.insert(name);
    else
      running_.erase(name);
  }
  void setFailure(std::optional<std::string> failure) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(failure);
  }
  int asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string> running_;
  std::optional<std::string> failure_;
  int asked_ = 0;
};

}  // namespace platform
