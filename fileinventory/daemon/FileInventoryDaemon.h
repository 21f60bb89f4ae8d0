#pragma once

#include <memory>

#include "base/config/settings/AgentConfiguration.h"
#include "base/config/xpc/Daemon.h"
#include "fileinventory/daemon/FileInventoryServices.h"
#include "fileinventory/service/FileInventoryXPCInterface.h"

namespace zv::fileinventory {

// zvfileinventoryd: opens the file hash database of the configured platform and server, and
// only then serves "com.velmora.zvfileinventory" to the agent's root daemons (the core daemon's
// inventory commands, the event processing daemon's file events). Without a platform id, a
// server URL with a host, or an openable database, it stays up without a service ("inert"):
// the service manager's watch on the agent configuration restarts it once registration has
// written them. The event transport is built by the first command or rights report; a missing
// agent certificate or key ends the process then, with status 1.
class FileInventoryDaemon : public Daemon {
 public:
  explicit FileInventoryDaemon(std::shared_ptr<const FileInventoryServices> services,
                               FileInventoryXPCInterface::ResourceDiscovery resourceDiscovery = {});

  // The database the configuration names, or nothing after an error line.
  static std::shared_ptr<FileHashDatabase> makeFileHashDatabase(
      const AgentConfiguration& configuration);

  // Start-up; serves, or stays inert, until the process is ended.
  [[noreturn]] static void main();
};

}  // namespace zv::fileinventory
