#pragma once

#include <string>

#include "base/config/util/Uuid.h"

namespace zv {

// Where signed events go; true when the event arrived there.
class SignedEventTransporter {
 public:
  virtual ~SignedEventTransporter() = default;
  virtual bool sendEvent(const Uuid& id, const std::string& signedXML) const = 0;
};

}  // namespace zv
