#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/server/events/BaseEvent.h"
#include "base/server/events/EventTransporter.h"

namespace zv {

// Turns events into their signed text and checks signed texts; neither call fails to its
// caller.
class EventSignerProtocol {
 public:
  virtual ~EventSignerProtocol() = default;
  virtual std::optional<std::string> sign(const BaseEvent& event) const = 0;
  // The signed text of an event whose body has parts in files (EventBodyPart), written to
  // `output`; false (logged) when it cannot be signed.
  virtual bool signInto(const BaseEvent& event, const std::vector<EventBodyPart>& parts,
                        int output) const = 0;
  virtual bool verify(std::string_view signedXML) const = 0;
};

}  // namespace zv
