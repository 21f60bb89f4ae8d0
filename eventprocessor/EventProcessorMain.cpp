// zveventprocessord: turns the event database's rows into signed events when the core daemon
// asks.
#include <malloc.h>
#include <unistd.h>

#include "eventprocessor/EventProcessorDaemon.h"
#include "platform/log/LogSystem.h"
#include "platform/process/ProgramCommandLine.h"

int main(int argc, char** argv) {
  platform::ProgramCommandLine::flags(
      argc, argv,
      {.program = "zveventprocessord",
       .description = "The agent's event processor: turns the rows the enforcement service "
                      "records into signed events in the spool when the core daemon asks. The "
                      "service manager starts it (zveventprocessord.service); it takes no "
                      "arguments."});
  // One heap for all threads: a run lands on any worker thread, and a heap per thread would
  // each grow to the largest batch it ever built. Runs are rare and mostly wait on the disk.
  ::mallopt(M_ARENA_MAX, 1);
  // Run by hand from a terminal, its lines also go to standard error.
  platform::LogSystem::setUpProgram({.programName = "zveventprocessord",
                                     .foreground = ::isatty(STDERR_FILENO) == 1,
                                     .daemon = true});
  zv::eventprocessor::EventProcessorDaemon::main();
}
