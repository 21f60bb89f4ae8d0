// zvfileinventoryd: keeps the file hash database and runs the file inventories the agent's
// daemons ask for.
#include <malloc.h>
#include <unistd.h>

#include "fileinventory/daemon/FileInventoryDaemon.h"
#include "platform/log/LogSystem.h"

int main() {
  // One heap for all threads: requests land on any worker thread, and a heap per thread would
  // each grow to the largest scan it ever ran.
  ::mallopt(M_ARENA_MAX, 1);
  // Run by hand from a terminal, its lines also go to standard error.
  platform::LogSystem::setUpProgram(
      {.programName = "zvfileinventoryd", .foreground = ::isatty(STDERR_FILENO) == 1});
  zv::fileinventory::FileInventoryDaemon::main();
}
