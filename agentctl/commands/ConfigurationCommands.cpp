// "dumpconfig", "updateclientitems" and "sendevents": the agent's configuration and working data.
#include <iostream>
#include <string>
#include <vector>

#include "agentctl/commands/Commands.h"
#include "agentctl/commands/Output.h"
#include "agentctl/frame/CoreDaemonCall.h"
#include "base/config/settings/AgentConfiguration.h"

namespace zv::agentctl {
namespace {

using Status = ClientItemSummary::Status;

// Pairs a status with its label and the summaries that carry it. The same label serves the count
// line and the list header.
struct Group {
  Status status;
  const char* label;
  std::vector<ClientItemSummary> items;
};

// An empty group prints nothing, so no header stands without items. The leading newline separates
// the group from the output before it.
void printClientItemSummary(const std::vector<ClientItemSummary>& items, const char* label) {
  if (items.empty()) return;
  printLine(std::string("\n") + label + ":");
  for (const auto& item : items) printLine(item.itemId().uuidString() + "\t" + item.name());
}

}  // namespace

void addDumpConfig(ControlTool& tool) {
  tool.addCommand(tool.root(), "dumpconfig", "Gets Agent Configuration Data.", [] {
    AgentConfiguration::shared().printDescription(std::cout);
    // This output goes through std::cout and not printLine, which does its own flushing, so the
    // flush is done here.
    std::cout << std::flush;
  });
}

void addUpdateClientItems(ControlTool& tool) {
  tool.addCommand(
      tool.root(), "updateclientitems", "Updates client items (requires elevated privileges).", [] {
        const auto authorization = authorize(&CoreXPCProtocol::updateClientItems);
        // The temporary connection object lives to the end of this statement, and call() waits for
        // the reply, so the summaries are complete before it goes away.
        const auto summaries =
            CoreDaemonCall(authorization)
                .call<std::vector<ClientItemSummary>>(&CoreXPCProtocol::updateClientItems);
        // The order here is the order of printing, for the counts and for the lists.
        std::vector<Group> groups{{Status::Added, "Added", {}},
                                  {Status::Updated, "Updated", {}},
                                  {Status::Removed, "Removed", {}}};
        // Sorts the summaries into the groups and keeps the daemon's order within each. A summary
        // whose status matches none of the three is left out of the output.
        for (const auto& summary : summaries)
          for (auto& group : groups)
            if (summary.status() == group.status) group.items.push_back(summary);
        // Counts come before the lists: with 2 added and 3 removed items this prints "Added 2
        // client items." and "Removed 3 client items.", with no line for Updated.
        for (const auto& group : groups)
          if (!group.items.empty())
            printLine(std::string(group.label) + " " + std::to_string(group.items.size()) +
                      " client items.");
        for (const auto& group : groups) printClientItemSummary(group.items, group.label);
      });
}

void addSendEvents(ControlTool& tool) {
  tool.addCommand(tool.root(), "sendevents", "Sends events (requires elevated privileges).", [] {
    const auto authorization = authorize(&CoreXPCProtocol::sendEvents);
    const bool sending = CoreDaemonCall(authorization).call<bool>(&CoreXPCProtocol::sendEvents);
    // Both replies end the command with status 0; the text alone tells them apart. A connection
    // error is thrown by call() instead.
    printLine(sending ? "Sending events" : "Unable to send events");
  });
}

}  // namespace zv::agentctl
