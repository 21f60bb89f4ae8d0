// STAND-IN for the control tool: "runschedule <client item id> [-r]" asks the core daemon over
// its socket to run the schedule now, recording the run with -r. Exits 0 once the run is
// scheduled, 1 when the daemon refuses or cannot be reached, 2 on a bad argument.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/config/names/MachServiceName.h"
#include "base/config/util/Uuid.h"
#include "base/config/xpc/CoreXPCProtocol.h"
#include "base/config/xpc/RemoteXPCService.h"
#include "platform/process/ProgramCommandLine.h"

int main(int argc, char** argv) {
  const platform::ProgramUsage usage{
      .program = "zvagentctl-standin",
      .synopsis = "runschedule <client item id> [-r]",
      .description =
          "Asks the core daemon to run a schedule now; -r records the run. Installed "
          "by tests as the install folder's zvagentctl, which boot and logon jobs run."};
  platform::ProgramCommandLine::answerHelpAndVersion(argc, argv, usage);
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  const bool wellFormed = (arguments.size() == 2 || arguments.size() == 3) &&
                          arguments[0] == "runschedule" &&
                          (arguments.size() == 2 || arguments[2] == "-r");
  const auto id = wellFormed ? zv::Uuid::parse(std::string(arguments[1])) : std::nullopt;
  if (!id) platform::ProgramCommandLine::refuse(usage, "expects runschedule and a client item id");
  const bool record = arguments.size() == 3;
  const auto core = zv::RemoteXPCService<zv::CoreXPCProtocol>::connect(zv::MachServiceName::core());
  const auto scheduled =
      core.withValueCompletion<bool>([&](auto& proxy, auto completion) {
            proxy.call(&zv::CoreXPCProtocol::runSchedule, *id, record, completion);
          })
          .get();
  if (!scheduled) {
    std::fprintf(stderr, "zvagentctl: %s\n", scheduled.error().description.c_str());
    return 1;
  }
  if (!*scheduled) std::fprintf(stderr, "zvagentctl: the core daemon did not schedule the run\n");
  return *scheduled ? 0 : 1;
}
