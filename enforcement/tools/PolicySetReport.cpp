/*
 * Renders a policy snapshot as plain text, section by section, into one string. It reads the
 * snapshot without changing it and neither sorts nor filters: the policies appear in the order the
 * snapshot holds them. Small helpers write the parts that recur, and absent values are mostly
 * written as "none", so that a gap in the configuration stays visible.
 */
#include "enforcement/tools/PolicySetReport.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace qel {
namespace {

std::string named(const XmlBasedContract& contract) {
  return fmt::format("{} ({})", contract.Name.value_or("(no name)"), contract.ItemId);
}

// The result brings its own separator, so the caller can append it straight after the priority. A
// policy with the first and fourth flags gives "; applies to all processes, stage 2"; one without
// flags gives an empty string.
std::string flags(const ApplicationControlPolicyContract& policy) {
  std::vector<std::string> set;
  if (policy.AppliesToAllProcesses) set.push_back("applies to all processes");
  if (policy.EndsProcessing) set.push_back("ends processing");
  if (policy.EndsProcessingChild) set.push_back("ends processing of children");
  if (policy.Stage2Processing) set.push_back("stage 2");
  if (policy.SendActionEvent) set.push_back("sends action events");
  return set.empty() ? "" : fmt::format("; {}", fmt::join(set, ", "));
}

void listContracts(std::string& out, std::string_view label, const ContractList& contracts) {
  // An empty list leaves out the whole line, label included, which keeps simple policies short.
  if (contracts.empty()) return;
  out += fmt::format("     {}:", label);
  for (const auto& contract : contracts)
    out += fmt::format(" {} {};", contract->contractType().typeName(), named(*contract));
  out += "\n";
}

}  // namespace

std::string policySetReport(const PolicySnapshot& snapshot) {
  std::string out;
  const auto& values = snapshot.values;
  out += fmt::format("Agent {}, platform {}, server {}\n", values.machineId.value_or("none"),
                     values.serverId.value_or("none"), values.baseUrl.value_or("none"));
  // A missing list and an empty one both print "none"; the test for presence comes first, because
  // the list is dereferenced after it.
  out += fmt::format("Enabled policies: {}\n",
                     values.enabledPolicyGuids && !values.enabledPolicyGuids->empty()
                         ? fmt::format("{}", fmt::join(*values.enabledPolicyGuids, ", "))
                         : "none");

  out += fmt::format("Applicable policies, in evaluation order: {}\n",
                     snapshot.sortedApplicablePolicies.size());
  int index = 0;
  for (const auto& policy : snapshot.sortedApplicablePolicies) {
    // The number is raised before it is printed, so the first policy is 1.
    out += fmt::format("  {}. {} priority {}{}\n", ++index, named(*policy), policy->Priority,
                       flags(*policy));
    listContracts(out, "actions", policy->ApplicationActions);
    listContracts(out, "child actions", policy->ChildApplicationActions);
    listContracts(out, "mandatory filters", policy->ManditoryFilters);
    listContracts(out, "positive filters", policy->PositiveFileFilters);
    listContracts(out, "negative filters", policy->NegativeFileFilters);
  }

  if (const auto& config = snapshot.configPolicy)
    out += fmt::format("Configuration policy: {} priority {}, quarantine {}, path exclusions: {}\n",
                       named(*config), config->Priority, config->QuarantinePath.value_or("none"),
                       config->pathExclusions.empty()
                           ? std::string("none")
                           : fmt::format("{}", fmt::join(config->pathExclusions, ", ")));
  else
    out += "Configuration policy: none\n";

  const auto jitPolicy = snapshot.jitAdminRequestPolicyId();
  // Either part is enough for this section. An action without a policy prints "policy none", and a
  // policy without an action ends after the send event part.
  if (jitPolicy || snapshot.jitAdminAction) {
    out += fmt::format("Just-in-time admin request: policy {}, send event {}",
                       jitPolicy ? jitPolicy->uuidString() : "none",
                       snapshot.sendPolicyEventForJITAdminRequest() ? "yes" : "no");
    if (const auto& action = snapshot.jitAdminAction)
      out += fmt::format(", action {} message type {}", named(*action), action->messageType);
    out += "\n";
  } else {
    out += "Just-in-time admin request: none\n";
  }

  // With no groups the line shows 0 and nothing follows it.
  out += fmt::format("Provisioned groups: {}\n",
                     snapshot.provisionedUserGroupResourceContracts.size());
  for (const auto& group : snapshot.provisionedUserGroupResourceContracts)
    out += fmt::format("  {} group {} relative id {}\n", named(*group),
                       group->accountName.value_or("none"), group->relativeId);
  return out;
}

}  // namespace qel
