#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "enforcement/policy/records/QELEventProvider.h"

namespace execution_testing {

// An event provider that only records the answers the controller posts.
struct RecordingProvider final : qel::QELEventProvider {
  void listenForDecisionRequests(DecisionCallback, Waits = Waits::Anywhere) override {}
  std::int32_t postAction(std::int32_t action, const qel::DecisionMessage&) override {
    std::lock_guard lock(mutex);
    answers.push_back(action);
    return 0;
  }
  bool flushCache() override { return true; }
  // The answers so far, forgotten here.
  std::vector<std::int32_t> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(answers, {});
  }
  std::mutex mutex;
  std::vector<std::int32_t> answers;
};

}  // namespace execution_testing
