// zvagentctl: the agent's control tool. One subcommand per run; "zvagentctl --help" lists them.
#include "agentctl/frame/ControlTool.h"

int main(int argc, char** argv) {
  zv::agentctl::ControlTool tool;
  zv::agentctl::addAllCommands(tool);
  return tool.main(argc, argv);
}
