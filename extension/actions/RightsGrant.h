#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/log/Logger.h"

namespace qel {

// What the copy and rights actions share: each right is granted to the process (the controller
// remembers it for the pid, so the plug-in lets that pid through and the right is switched back
// once no process holds it) and switched to the plug-in in the rights database. Nothing is
// granted without both the controller and the rights manager in the service container.
struct RightsGrant {
  static void grantRights(const std::vector<std::string>& rights, std::int32_t pid,
                          const platform::Logger& log);
};

}  // namespace qel
