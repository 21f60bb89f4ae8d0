#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/xpc/XpcError.h"

namespace companions {

// How a stand-in answers the requests that have a reply.
enum class Answer {
  normally,   // no error, or true
  withError,  // the error given to the stand-in
  withFalse,  // false, where the reply is a truth value (an error reply answers normally)
  never,      // the reply is kept and never called
};

// What every stand-in shares: the way it answers, the calls it recorded, and a wait for them.
// Replies it never answers are kept until it goes.
template <typename Call>
class CallRecorder {
 public:
  void setAnswer(Answer answer, std::string errorDescription = "The stand-in was told to fail.") {
    std::lock_guard lock(mutex_);
    answer_ = answer;
    errorDescription_ = std::move(errorDescription);
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Waits until at least `count` calls came (generously: a loaded machine is slow); all of
  // them, in order of arrival.
  std::vector<Call> waitFor(std::size_t count,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
    return calls_;
  }

 protected:
  // Records the call and says how to answer it.
  Answer record(Call call) {
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
      answer = answer_;
    }
    arrived_.notify_all();
    return answer;
  }
  platform::XpcError error() const {
    std::lock_guard lock(mutex_);
    return platform::XpcError{"com.velmora.companions", 1, errorDescription_};
  }
  void keep(std::function<void()> unanswered) {
    std::lock_guard lock(mutex_);
    kept_.push_back(std::move(unanswered));
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  Answer answer_ = Answer::normally;
  std::string errorDescription_;
  std::vector<Call> calls_;
  std::vector<std::function<void()>> kept_;
};

}  // namespace companions
