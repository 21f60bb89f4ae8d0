#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "base/config/xpc/EventProcessorXPCProtocol.h"

// The event processing daemon's service as the tests serve it: records when each call came
// and answers a fixed value.
class FakeEventProcessor : public zv::EventProcessorXPCProtocol {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FakeEventProcessor(bool answer = true) : answer_(answer) {}

  void processEvents(platform::XpcReply<bool> reply) override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(Clock::now());
    }
    reply(answer_);
  }
  void updateFile(std::string, platform::XpcReply<bool> reply) override { reply(false); }

  std::vector<Clock::time_point> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  const bool answer_;
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> calls_;
};
