// "listclientitems": the client items the core daemon holds, by category.
#include <memory>

#include "agentctl/commands/ClientItemSummaryCollector.h"
#include "agentctl/commands/Commands.h"

namespace zv::agentctl {

void addListClientItems(ControlTool& tool) {
  struct Flags {
    bool commands = false;
    bool policies = false;
    bool actions = false;
    bool filters = false;
    bool resources = false;
  };
  // The parser writes into these fields while parsing, after this function has returned. The run's
  // captured pointer keeps them alive until then, so a local Flags would not do.
  auto flags = std::make_shared<Flags>();
  auto& command = tool.addCommand(
      tool.root(), "listclientitems",
      "Lists client items. By default, all categories of client items are included.", [flags] {
        ClientItemSummaryCollector collector;
        // No flag at all means every category. With -c and -p, all is false and just the commands
        // and policies are collected.
        const bool all = !flags->commands && !flags->policies && !flags->actions &&
                         !flags->filters && !flags->resources;
        if (all || flags->commands) collector.collectSummaries(ClientItemType::clientCommand());
        if (all || flags->policies) {
          // The type without a kind supplies the policy subtotal, and the calls per kind below
          // supply the item lists. Dropping either would lose that half of the output.
          collector.collectSummaries(ClientItemType::agentPolicy());
          for (const auto& kind : AgentPolicyType::allCases())
            collector.collectSummaries(ClientItemType::agentPolicy(kind));
        }
        if (all || flags->actions) collector.collectSummaries(ClientItemType::applicationAction());
        if (all || flags->filters) collector.collectSummaries(ClientItemType::fileFilter());
        if (all || flags->resources)
          collector.collectSummaries(ClientItemType::securityProvisionedResource());
        // Printing waits until the collecting is done, so a connection error on the way ends the
        // command before a partial list appears.
        collector.displaySummaries();
      });
  // The flags are bound by reference to the shared fields, which the run reads after parsing.
  command.add_flag("-c,--commands", flags->commands, "List commands.");
  command.add_flag("-p,--policies", flags->policies, "List policies.");
  command.add_flag("-a,--actions", flags->actions, "List actions.");
  command.add_flag("-f,--filters", flags->filters, "List filters.");
  command.add_flag("-r,--resources", flags->resources, "List resources.");
}

}  // namespace zv::agentctl
