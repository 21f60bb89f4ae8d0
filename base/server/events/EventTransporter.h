#pragma once

#include "base/server/events/BaseEvent.h"

namespace zv {

// Where a daemon hands its events. `send` tells whether the event reached the spool, so that a
// caller holding the event's source rows can keep them for the next run; callers that do not
// need that may ignore it.
class EventTransporter {
 public:
  virtual ~EventTransporter() = default;
  virtual bool send(const BaseEvent& event) const = 0;
};

}  // namespace zv
