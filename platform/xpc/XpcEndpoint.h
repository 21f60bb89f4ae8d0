#pragma once

#include <memory>

#include "platform/io/UniqueFd.h"

namespace platform {

// The address of an anonymous listener. It has no name anywhere: it is a descriptor that
// reaches a process only by being sent to it over a connection, so only that process (and
// whoever it passes the endpoint on to) can connect. Copies share the descriptor.
class XpcEndpoint {
 public:
  XpcEndpoint() = default;
  explicit XpcEndpoint(UniqueFd control)
      : control_(std::make_shared<UniqueFd>(std::move(control))) {}

  bool valid() const { return control_ && control_->valid(); }
  int controlDescriptor() const { return control_ ? control_->get() : -1; }

 private:
  std::shared_ptr<UniqueFd> control_;
};

}  // namespace platform
