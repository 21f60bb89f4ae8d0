#pragma once

#include "base/config/xpc/Daemon.h"

namespace zv::localsecurity {

// zvlocalsecurityd: does the machine's local-account work for the core daemon, which asks for
// it over "com.velmora.zvlocalsecurity"; only the agent's own programs are let in. It has no
// work of its own. Its shared services (LocalSecurityServices) come into being when a request
// first needs them; when the event transport or the account manager cannot be made then, the
// process ends with status 1 after a fault line.
class LocalSecurityDaemon final : public Daemon {
 public:
  // The one daemon object of the process, made on first use.
  static LocalSecurityDaemon& shared();

  // Loads the agent configuration, starts serving and never returns; a service that cannot
  // start ends the process with status 1.
  [[noreturn]] static void main();

 private:
  LocalSecurityDaemon();
};

}  // namespace zv::localsecurity
