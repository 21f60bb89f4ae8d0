#pragma once

#include <string>
#include <string_view>

#include "platform/xpc/XpcInterface.h"

namespace zv {

// What the companion daemons' services answer besides their own work: the program's version,
// at once, whatever work the daemon has under way.
class VersionReporting {
 public:
  static constexpr std::string_view kXpcProtocolName = "VersionReporting";
  template <typename Methods>
  static void describeXpc(Methods& methods) {
    methods.method("reportVersionWith:", &VersionReporting::reportVersion);
  }

  virtual ~VersionReporting() = default;
  // The short version of the program's information property list.
  virtual void reportVersion(platform::XpcReply<std::string> reply) = 0;
};

}  // namespace zv
