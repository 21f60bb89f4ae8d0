#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/server/events/BaseEvent.h"

namespace zv {

// Turns events into their signed text and checks signed texts; neither call fails to its
// caller.
class EventSignerProtocol {
 public:
  virtual ~EventSignerProtocol() = default;
  virtual std::optional<std::string> sign(const BaseEvent& event) const = 0;
  virtual bool verify(std::string_view signedXML) const = 0;
};

}  // namespace zv
