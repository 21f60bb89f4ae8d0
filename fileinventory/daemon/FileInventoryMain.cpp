// zvfileinventoryd: keeps the file hash database and runs the file inventories the agent's
// daemons ask for.
#include <malloc.h>
#include <unistd.h>

#include "fileinventory/daemon/FileInventoryDaemon.h"
#include "platform/log/LogSystem.h"
#include "platform/process/ProgramCommandLine.h"

int main(int argc, char** argv) {
  platform::ProgramCommandLine::flags(
      argc, argv,
      {.program = "zvfileinventoryd",
       .description =
           "The agent's file inventory daemon: keeps the file hash database and runs the file "
           "scan and file location inventories the core and event processing daemons ask for "
           "over the service com.velmora.zvfileinventory. The service manager starts it "
           "(zvfileinventoryd.service); it takes no arguments."});
  // One heap for all threads: requests land on any worker thread, and a heap per thread would
  // each grow to the largest scan it ever ran.
  ::mallopt(M_ARENA_MAX, 1);
  // Run by hand from a terminal, its lines also go to standard error.
  platform::LogSystem::setUpProgram({.programName = "zvfileinventoryd",
                                     .foreground = ::isatty(STDERR_FILENO) == 1,
                                     .daemon = true});
  zv::fileinventory::FileInventoryDaemon::main();
}
