#pragma once

#include <atomic>
#include <memory>

#include "enforcement/policy/xpc/QELNotifierXPC.h"
#include "platform/xpc/XpcEndpoint.h"
#include "platform/xpc/XpcListener.h"

namespace testing_support {

// An anonymous listener that serves a notifier to whoever connects through its endpoint once
// the connection's validation call came, as the user application's notifier endpoint does. It
// lets in any caller: the tests that use it check the enforcement service's side.
class NotifierEndpoint {
 public:
  explicit NotifierEndpoint(std::shared_ptr<qel::QELNotifierXPC> notifier);
  ~NotifierEndpoint();
  platform::XpcEndpoint endpoint() const { return listener_->endpoint(); }
  // Refuses the validation call from now on: connections never validate.
  void stopValidating() { validating_ = false; }

 private:
  std::shared_ptr<qel::QELNotifierXPC> notifier_;
  std::shared_ptr<platform::XpcListener> listener_;
  std::atomic<bool> validating_ = true;
};

}  // namespace testing_support
