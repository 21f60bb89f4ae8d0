/*
 * Gathers item summaries from the core daemon into a map keyed by client item type, then prints
 * that map. Collecting stores an entry even when the daemon returns no items, and that entry marks
 * the type as requested. Display first folds two configuration policy kinds into one entry, then
 * walks allCases() twice, for subtotals and for lists, so the map's unordered iteration does not
 * affect the output.
 */
#include "agentctl/commands/ClientItemSummaryCollector.h"

#include <ctime>

#include "agentctl/commands/Output.h"

namespace zv::agentctl {
namespace {

using PolicyKind = AgentPolicyType::Kind;

std::string formatted(ClientItemSummary::Date date) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(date);
  std::tm local{};
  localtime_r(&seconds, &local);
  // The 19 characters of a date with a four-digit year, plus the terminator, fit in 32.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

bool isPolicyWithoutKind(const ClientItemType& type) {
  return type.kind() == ClientItemType::Kind::AgentPolicy && !type.policyType();
}

}  // namespace

std::string subtotalMessage(const ClientItemType& type, std::size_t count) {
  const auto [singular, plural] = [&]() -> std::pair<const char*, const char*> {
    switch (type.kind()) {
      case ClientItemType::Kind::ClientCommand:
        return {"agent command", "agent commands"};
      case ClientItemType::Kind::AgentPolicy:
        return {"agent policy", "agent policies"};
      case ClientItemType::Kind::ApplicationAction:
        return {"agent action", "agent actions"};
      case ClientItemType::Kind::FileFilter:
        return {"agent filter", "agent filters"};
      case ClientItemType::Kind::SecurityProvisionedResource:
        break;
    }
    return {"provisioned resource", "provisioned resources"};
  }();
  return std::to_string(count) + " " + (count == 1 ? singular : plural);
}

void ClientItemSummaryCollector::collectSummaries(const ClientItemType& type) {
  const std::optional<Uuid> subtype =
      type.policyType() ? std::optional(type.policyType()->id()) : std::nullopt;
  // The right side is evaluated first, so a connection error leaves the earlier list in place.
  summaries_[type] = coreDaemon_.call<std::vector<ClientItemSummary>>(
      &CoreXPCProtocol::clientItemSummaries, type.id(), subtype);
}

void ClientItemSummaryCollector::displaySummaries() {
  const auto controlConfiguration =
      ClientItemType::agentPolicy(PolicyKind::ApplicationControlConfigPolicy);
  const auto agentConfiguration = ClientItemType::agentPolicy(PolicyKind::MacAgentConfiguration);
  // operator[] makes an empty entry for a kind that was not collected, so the merge needs no
  // lookup. Both entries are erased below.
  auto merged = std::move(summaries_[controlConfiguration]);
  auto& second = summaries_[agentConfiguration];
  merged.insert(merged.end(), second.begin(), second.end());
  summaries_.erase(controlConfiguration);
  summaries_.erase(agentConfiguration);
  // The joined list goes back under the first kind and prints under its name: 2 and 3 items give
  // one group of 5, the first kind's 2 in front.
  if (!merged.empty()) summaries_[controlConfiguration] = std::move(merged);

  for (const auto& type : ClientItemType::allCases()) {
    // Policy kinds get no subtotal of their own; the policy type without a kind supplies it. An
    // entry with no items still prints, as "0 agent filters".
    if (type.policyType()) continue;
    const auto found = summaries_.find(type);
    if (found != summaries_.end()) printLine(subtotalMessage(type, found->second.size()));
  }
  for (const auto& type : ClientItemType::allCases()) {
    if (isPolicyWithoutKind(type)) continue;
    const auto found = summaries_.find(type);
    if (found == summaries_.end() || found->second.empty()) continue;
    printLine("\n" + type.name() + ":");
    for (const auto& summary : found->second)
      printLine(summary.itemId().uuidString() + "\t" + formatted(summary.lastModified()) + "\t" +
                summary.name());
  }
}

}  // namespace zv::agentctl
