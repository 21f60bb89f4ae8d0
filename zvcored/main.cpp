// zvcored: the agent's core daemon.
#include <unistd.h>

#include "platform/codesign/CodeObject.h"
#include "platform/log/LogSystem.h"
#include "platform/process/ProgramCommandLine.h"
#include "zvcored/core/ZVCoreDaemon.h"

int main(int argc, char** argv) {
  platform::ProgramCommandLine::flags(
      argc, argv,
      {.program = "zvcored",
       .description =
           "The agent's core daemon: registers the machine with the management server, keeps "
           "its client items and serves the agent's programs. The service manager starts it "
           "(zvcored.service); it takes no arguments."});
  // It reads the agent's private key before anything else: nobody traces it or reads its memory.
  platform::protectAgentProcess();
  // Run by hand from a terminal, its lines also go to standard error.
  platform::LogSystem::setUpProgram(
      {.programName = "zvcored", .foreground = ::isatty(STDERR_FILENO) == 1, .daemon = true});
  zv::ZVCoreDaemon::main();
}
