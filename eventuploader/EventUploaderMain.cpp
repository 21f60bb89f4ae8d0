// zveventuploaderd: one pass over the event spool, started whenever events are waiting.
#include <unistd.h>

#include "base/config/settings/AgentConfiguration.h"
#include "eventuploader/EventUploaderDaemon.h"
#include "platform/codesign/CodeObject.h"
#include "platform/log/LogSystem.h"
#include "platform/process/ProgramCommandLine.h"

int main(int argc, char** argv) {
  platform::ProgramCommandLine::flags(
      argc, argv,
      {.program = "zveventuploaderd",
       .description = "The agent's event uploader: posts every event file waiting in the spool "
                      "to the management server, one at a time, and exits. The service manager "
                      "starts it (zveventuploaderd.service) when events arrive and every 15 "
                      "minutes; it takes no arguments."});
  // It holds the agent's private key: nobody traces it or reads its memory.
  platform::protectAgentProcess();
  // Run by hand from a terminal, its lines also go to standard error.
  platform::LogSystem::setUpProgram(
      {.programName = "zveventuploaderd", .foreground = ::isatty(STDERR_FILENO) == 1});
  return zv::EventUploaderDaemon::run(zv::AgentConfiguration::shared());
}
