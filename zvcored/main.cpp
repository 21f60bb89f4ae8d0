// zvcored: the agent's core daemon.
#include <unistd.h>

#include "platform/codesign/CodeObject.h"
#include "platform/log/LogSystem.h"
#include "zvcored/core/ZVCoreDaemon.h"

int main() {
  // It reads the agent's private key before anything else: nobody traces it or reads its memory.
  platform::protectAgentProcess();
  // Run by hand from a terminal, its lines also go to standard error.
  platform::LogSystem::setUpProgram(
      {.programName = "zvcored", .foreground = ::isatty(STDERR_FILENO) == 1});
  zv::ZVCoreDaemon::main();
}
