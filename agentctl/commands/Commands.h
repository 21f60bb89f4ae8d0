#pragma once

#include "agentctl/frame/ControlTool.h"

namespace zv::agentctl {

// Each adds one command (or the log group) to the root.
void addAgentId(ControlTool& tool);
void addDumpConfig(ControlTool& tool);
void addRegister(ControlTool& tool);
void addServerInstallCode(ControlTool& tool);
void addIsRegistered(ControlTool& tool);
void addUpdateClientItems(ControlTool& tool);
void addListClientItems(ControlTool& tool);
void addRunSchedule(ControlTool& tool);
void addSendEvents(ControlTool& tool);
void addLog(ControlTool& tool);
void addDaemonControl(ControlTool& tool);

}  // namespace zv::agentctl
