#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testing_support {

// Whether the condition holds within the time given, checked every ten milliseconds. By default
// it is given far longer than any quiet machine needs: it returns as soon as the condition
// holds, and a loaded machine may be minutes behind.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds within = std::chrono::seconds(120)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace testing_support
