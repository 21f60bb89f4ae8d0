// "runschedule": asks the core daemon to run one scheduled command now.
#include <memory>
#include <string>

#include "agentctl/commands/Commands.h"
#include "agentctl/commands/Output.h"
#include "agentctl/frame/CoreDaemonCall.h"

namespace zv::agentctl {
namespace {

// The standard 36-character form only, in either case.
std::optional<Uuid> parseId(const std::string& text) {
  if (text.size() != 36) return std::nullopt;
  return Uuid::parse(text);
}

}  // namespace

void addRunSchedule(ControlTool& tool) {
  struct Values {
    std::string id;
    bool record = false;
  };
  auto values = std::make_shared<Values>();
  auto& command = tool.addCommand(
      tool.root(), "runschedule",
      "Runs a scheduled job by its policy ID (requires elevated privileges).",
      [values] {
        const auto authorization = authorize(&CoreXPCProtocol::runSchedule);
        // The reply is not looked at: a schedule the daemon cannot find is logged there, and the
        // boot and log-in jobs that run this command count on status 0.
        CoreDaemonCall(authorization)
            .call<bool>(&CoreXPCProtocol::runSchedule, *parseId(values->id), values->record);
        printLine("Submitted " + values->id + " schedule to be run.");
      },
      [values] {
        if (!parseId(values->id)) throw ValidationError(values->id + " is not a valid UUID.");
      });
  command.add_option("id", values->id, "The policy ID to schedule to run.")->required();
  command.add_flag("-r,--record", values->record, "Record run.");
}

}  // namespace zv::agentctl
