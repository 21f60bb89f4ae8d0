#pragma once

#include <expected>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "base/server/events/BaseEvent.h"

namespace zv {

// A part of an event's body too large to hold in memory, kept in a file as it was built: the
// empty element `marker` in the event's XML stands where `write` puts its text when the event is
// signed.
struct EventBodyPart {
  std::string marker;
  std::function<std::expected<void, std::error_code>(int fd)> write;
};

// Where a daemon hands its events. `send` tells whether the event reached the spool, so that a
// caller holding the event's source rows can keep them for the next run; callers that do not
// need that may ignore it.
class EventTransporter {
 public:
  virtual ~EventTransporter() = default;
  virtual bool send(const BaseEvent& event) const = 0;
  // The same for an event with parts of its body in files: its signed text goes from the signing
  // tool to the spool without passing through memory. The text is that of the event whose
  // markers hold the parts.
  virtual bool send(const BaseEvent& event, const std::vector<EventBodyPart>& parts) const = 0;
};

}  // namespace zv
