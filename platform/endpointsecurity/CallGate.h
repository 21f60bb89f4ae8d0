#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace platform::es {

// Lets a client's own threads (its reader, its clock) call into the object that owns the
// client without owning that object. Holding a strong reference there instead would let the
// last one go on the client's thread, whose teardown then stops and joins that very thread.
// The owner closes the gate first thing when it is torn down: that waits for a call in
// progress, and every later call does nothing. A call must not close its own gate.
class CallGate {
 public:
  // Runs `call` unless the gate is closed; whether it ran.
  template <class Call>
  bool pass(Call&& call) {
    std::shared_lock lock(mutex_);
    if (closed_) return false;
    std::forward<Call>(call)();
    return true;
  }

  void close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
  }

 private:
  std::shared_mutex mutex_;
  bool closed_ = false;
};

}  // namespace platform::es
