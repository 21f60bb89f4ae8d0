#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/endpointsecurity/Clock.h"
#include "platform/endpointsecurity/Message.h"

namespace qel {

// The launches whose fallback is still to come, with one clock task armed at a time, for the
// earliest of them. A clock task per launch would wake the clock's thread once for every
// launch, though nearly every launch is answered long before its fallback; here a launch
// answered in time costs the clock nothing of its own, and those that are still waiting are
// handed over at their time exactly as before. Safe from any thread.
class FallbackSchedule : public std::enable_shared_from_this<FallbackSchedule> {
 public:
  using Handled = std::shared_ptr<std::atomic<bool>>;
  // Called on the clock's thread, which must never wait, for each launch still referred to
  // when its time comes (the reference is weak: a message keeps its kernel event open).
  using Due = std::function<void(std::weak_ptr<platform::es::Message>, Handled)>;

  // `clock` outlives every task the schedule gives it (the client owns both).
  static std::shared_ptr<FallbackSchedule> create(platform::es::Clock& clock, Due due);

  void add(platform::es::Clock::TimePoint when, const platform::es::MessageRef& message,
           Handled handled);
  // Launches still listed: those waiting, and those answered after the earliest one waiting.
  std::size_t pending() const;

 private:
  FallbackSchedule(platform::es::Clock& clock, Due due) : clock_(clock), due_(std::move(due)) {}
  // With the mutex held.
  void armFor(platform::es::Clock::TimePoint when);
  void runDue();

  struct Entry {
    std::weak_ptr<platform::es::Message> message;
    Handled handled;
  };
  platform::es::Clock& clock_;
  Due due_;
  mutable std::mutex mutex_;
  std::multimap<platform::es::Clock::TimePoint, Entry> waiting_;
  // The time the earliest armed task runs at, if one is armed.
  std::optional<platform::es::Clock::TimePoint> armedFor_;
};

}  // namespace qel
