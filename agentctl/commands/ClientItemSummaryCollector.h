#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "agentctl/frame/CoreDaemonCall.h"
#include "base/server/catalogues/ClientItemType.h"

namespace zv::agentctl {

// The subtotal line of a kind: "1 agent policy", "0 agent policies", ...
std::string subtotalMessage(const ClientItemType& type, std::size_t count);

// Collects the core daemon's client item summaries kind by kind over one connection, and
// prints them: a subtotal per requested category, then per kind its header and item lines
// ("<UUID>\t<yyyy-MM-dd HH:mm:ss>\t<name>", local time), in the daemon's order.
class ClientItemSummaryCollector {
 public:
  ClientItemSummaryCollector() = default;

  // Asks for the summaries of one kind; collecting a kind again replaces its list. Throws the
  // connection's error.
  void collectSummaries(const ClientItemType& type);
  // Prints everything collected. The two agent configuration kinds make one group.
  void displaySummaries();

 private:
  CoreDaemonCall coreDaemon_;
  std::unordered_map<ClientItemType, std::vector<ClientItemSummary>> summaries_;
};

}  // namespace zv::agentctl
