#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "enforcement/execution/QELSudoCommands.h"

namespace sudo_tests {

// The replies of the sudo operations, by a name each test gives them; a wait for one ends when
// it came or after the limit.
class SudoReplies {
 public:
  using Value = std::optional<std::int64_t>;

  qel::QELSudoCommands::AwaitReply awaitReply(std::string name) {
    return [this, name](Value value) { put(name, value); };
  }
  qel::QELSudoCommands::ApprovalReply approvalReply(std::string name) {
    return [this, name](std::int64_t value) { put(name, value); };
  }
  // The reply, or "none" when it did not come in time; "nil" for an empty reply.
  std::string waitFor(const std::string& name,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return replies_.contains(name); })) return "none";
    const auto& value = replies_.at(name);
    return value ? std::to_string(*value) : "nil";
  }
  bool has(const std::string& name) {
    std::lock_guard lock(mutex_);
    return replies_.contains(name);
  }
  int count(const std::string& name) {
    std::lock_guard lock(mutex_);
    return counts_[name];
  }

 private:
  void put(const std::string& name, Value value) {
    {
      std::lock_guard lock(mutex_);
      replies_[name] = value;
      ++counts_[name];
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Value> replies_;
  std::map<std::string, int> counts_;
};

}  // namespace sudo_tests
