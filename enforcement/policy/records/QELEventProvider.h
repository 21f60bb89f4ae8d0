#pragma once

#include <cstdint>
#include <functional>

#include "enforcement/policy/records/DecisionMessage.h"

namespace qel {

class QELStoredEvent;

// Answers to a launch, written into a decision buffer's `type` and passed to postAction().
inline constexpr std::int32_t kLaunchAllow = 20;
inline constexpr std::int32_t kLaunchDeny = 21;
inline constexpr std::int32_t kLaunchNoPolicy = 22;

// What the execution controller and the control service see of the component that takes the
// operating system's launch events: launches come in as decision buffers through the callback,
// answers go back by the buffer's pid.
class QELEventProvider {
 public:
  using DecisionCallback = std::function<void(DecisionMessage)>;
  // Where a callback may be called. `Anywhere`: on threads where it may wait for anything.
  // `HandsOnWaits`: also on the thread that reads launch events; there it hands whatever may
  // wait on through LaunchFacts::continueElsewhere, since that thread must read the launch of
  // any program the decision starts.
  enum class Waits { Anywhere, HandsOnWaits };

  virtual ~QELEventProvider() = default;

  // Stores the callback and starts taking events; called once.
  virtual void listenForDecisionRequests(DecisionCallback callback,
                                         Waits waits = Waits::Anywhere) = 0;
  // Answers the launch held for the buffer's pid (20 allow, 21 deny, 22 no policy, anything
  // else allows); the platform's respond result (0 success), or 1 when none is held.
  virtual std::int32_t postAction(std::int32_t action, const DecisionMessage& message) = 0;
  // Forgets every cached answer; true when every clear succeeded.
  virtual bool flushCache() = 0;
  // An install-helper answer, for the installer-open client while it handles packages; most
  // providers have nothing to do with it.
  virtual void completeInstallHelper(const QELStoredEvent&) {}
};

}  // namespace qel
