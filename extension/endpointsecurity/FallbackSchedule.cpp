#include "extension/endpointsecurity/FallbackSchedule.h"

#include <utility>
#include <vector>

namespace qel {

std::shared_ptr<FallbackSchedule> FallbackSchedule::create(platform::es::Clock& clock, Due due) {
  return std::shared_ptr<FallbackSchedule>(new FallbackSchedule(clock, std::move(due)));
}

void FallbackSchedule::add(platform::es::Clock::TimePoint when,
                           const platform::es::MessageRef& message, Handled handled) {
  std::lock_guard lock(mutex_);
  // Launches answered already are let go of from the front (a weak reference keeps a message's
  // memory): what stays listed is about what is still waiting, not every launch of the last
  // minute.
  while (!waiting_.empty() && waiting_.begin()->second.message.expired())
    waiting_.erase(waiting_.begin());
  waiting_.emplace(when, Entry{message, std::move(handled)});
  if (!armedFor_ || when < *armedFor_) armFor(when);
}

void FallbackSchedule::armFor(platform::es::Clock::TimePoint when) {
  armedFor_ = when;
  // The task keeps the schedule, never the manager: it runs on the clock's thread, where the
  // manager must not end.
  clock_.runAt(when, [self = shared_from_this()] { self->runDue(); });
}

void FallbackSchedule::runDue() {
  std::vector<Entry> due;
  {
    std::lock_guard lock(mutex_);
    const auto now = clock_.now();
    // An earlier task may run while a later one is armed; the later one still runs.
    if (armedFor_ && *armedFor_ <= now) armedFor_.reset();
    auto entry = waiting_.begin();
    for (; entry != waiting_.end() && entry->first <= now; ++entry)
      if (!entry->second.message.expired()) due.push_back(std::move(entry->second));
    waiting_.erase(waiting_.begin(), entry);
    if (!waiting_.empty() && !armedFor_) armFor(waiting_.begin()->first);
  }
  for (auto& entry : due) due_(std::move(entry.message), std::move(entry.handled));
}

std::size_t FallbackSchedule::pending() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

}  // namespace qel
