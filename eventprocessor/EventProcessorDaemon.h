#pragma once

#include <filesystem>
#include <memory>

#include "base/config/settings/AgentConfiguration.h"
#include "base/config/xpc/Daemon.h"
#include "eventprocessor/database/EventDatabaseAtPath.h"

namespace zv::eventprocessor {

// zveventprocessord: opens the event database, gives back the rows a run that died left
// stamped, and only then serves "com.velmora.zveventprocessor" to the agent's own programs (the
// core daemon calls it every few minutes). Without a database there is nothing to serve: the
// process ends with status 0 before it listens. It does not report its version.
class EventProcessorDaemon : public Daemon {
 public:
  EventProcessorDaemon(AgentConfiguration& configuration,
                       std::shared_ptr<EventDatabaseAtPath> database);

  // The event database at a path, or the end of the process (status 0, logged).
  static std::shared_ptr<EventDatabaseAtPath> makeDatabase(const std::filesystem::path& file);

  [[noreturn]] static void main();
};

}  // namespace zv::eventprocessor
