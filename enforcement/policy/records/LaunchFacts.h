#pragma once

#include <cstdint>
#include <optional>

namespace qel {

// Facts about the launch being decided on this thread that its event already carried, so that
// the process record made for it does not read them from /proc again. Set for the span of one
// decision by whoever hands the decision buffer over; a record of any other pid ignores them.
struct LaunchFacts {
  std::int32_t pid = 0;
  std::optional<unsigned long long> startTime;  // clock ticks since boot

  // The facts in force on this thread, or nothing.
  static const LaunchFacts* current();

  // Puts facts in force on this thread until it ends (the earlier ones come back then).
  class Scope;
};

class LaunchFacts::Scope {
 public:
  explicit Scope(LaunchFacts facts);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  LaunchFacts facts_;
  const LaunchFacts* previous_;
};

}  // namespace qel
