/*
 * Builds the tool's command table by calling the adders in turn, which sets the order of
 * declaration to the parser.
 */
#include "agentctl/commands/Commands.h"

namespace zv::agentctl {

void addAllCommands(ControlTool& tool) {
  addAgentId(tool);
  addDumpConfig(tool);
  addRegister(tool);
  addServerInstallCode(tool);
  addIsRegistered(tool);
  addUpdateClientItems(tool);
  addListClientItems(tool);
  addRunSchedule(tool);
  addSendEvents(tool);
  addLog(tool);
  addDaemonControl(tool);  // start, stop, restart
}

}  // namespace zv::agentctl
