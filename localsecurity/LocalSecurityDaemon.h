#pragma once

#include <memory>

#include "base/config/xpc/Daemon.h"
#include "localsecurity/xpc/LocalSecurityXPCInterface.h"

namespace zv::localsecurity {

// zvlocalsecurityd: does the machine's local-account work for the core daemon, which asks for
// it over "com.velmora.zvlocalsecurity"; only the agent's own programs running as root are let
// in, since it creates users and changes passwords and group memberships. Its only work of its
// own is the first on its queue: settling the account changes an earlier run left unreported.
// Its shared services (LocalSecurityServices) come into being when work first needs them; when
// the event transport or the account manager cannot be made then, the process ends with status
// 1 after a fault line.
class LocalSecurityDaemon final : public Daemon {
 public:
  // The one daemon object of the process, made on first use.
  static LocalSecurityDaemon& shared();

  // Loads the agent configuration, queues the recovery of unreported changes, starts serving
  // and never returns; a service that cannot start ends the process with status 1.
  [[noreturn]] static void main();

 private:
  LocalSecurityDaemon();
  explicit LocalSecurityDaemon(std::shared_ptr<LocalSecurityXPCInterface> interface);

  std::shared_ptr<LocalSecurityXPCInterface> interface_;
};

}  // namespace zv::localsecurity
