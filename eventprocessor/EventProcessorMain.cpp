// zveventprocessord: turns the event database's rows into signed events when the core daemon
// asks.
#include <unistd.h>

#include "eventprocessor/EventProcessorDaemon.h"
#include "platform/log/LogSystem.h"

int main() {
  // Run by hand from a terminal, its lines also go to standard error.
  platform::LogSystem::setUpProgram(
      {.programName = "zveventprocessord", .foreground = ::isatty(STDERR_FILENO) == 1});
  zv::eventprocessor::EventProcessorDaemon::main();
}
