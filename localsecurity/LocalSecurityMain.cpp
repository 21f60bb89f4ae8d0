// zvlocalsecurityd: does the machine's local-account work for the core daemon.
#include <unistd.h>

#include "localsecurity/LocalSecurityDaemon.h"
#include "platform/log/LogSystem.h"
#include "platform/process/ProgramCommandLine.h"

int main(int argc, char** argv) {
  platform::ProgramCommandLine::flags(
      argc, argv,
      {.program = "zvlocalsecurityd",
       .description =
           "The agent's local security daemon: inventories local users and groups for the core "
           "daemon, which asks for it over the service com.velmora.zvlocalsecurity. The service "
           "manager starts it (zvlocalsecurityd.service); it takes no arguments."});
  // Run by hand from a terminal, its lines also go to standard error.
  platform::LogSystem::setUpProgram({.programName = "zvlocalsecurityd",
                                     .foreground = ::isatty(STDERR_FILENO) == 1,
                                     .daemon = true});
  zv::localsecurity::LocalSecurityDaemon::main();
}
