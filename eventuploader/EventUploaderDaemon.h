#pragma once

#include "base/config/settings/AgentConfiguration.h"
#include "base/server/transport/HttpSessionSettings.h"

namespace zv {

// One pass of the uploader over the spool: checks for an endpoint before touching anything,
// takes the spool's lock so only one uploader drains it, returns files an earlier run left in
// "InProgress" to "Errored", then uploads "Ready" and "Errored". Returns the exit status.
class EventUploaderDaemon {
 public:
  static int run(AgentConfiguration& configuration,
                 const HttpSessionSettings& sessionSettings = {});
};

}  // namespace zv
