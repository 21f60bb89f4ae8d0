#pragma once

#include <functional>
#include <string>

#include "base/config/util/Uuid.h"

namespace zv {

// Where signed events go; true when the event arrived there.
class SignedEventTransporter {
 public:
  virtual ~SignedEventTransporter() = default;
  virtual bool sendEvent(const Uuid& id, const std::string& signedXML) const = 0;
  // The same for signed text that `write` writes into the file it is given; false (logged) when
  // it fails, and nothing arrives.
  virtual bool sendEventWrittenBy(const Uuid& id,
                                  const std::function<bool(int fd)>& write) const = 0;
};

}  // namespace zv
