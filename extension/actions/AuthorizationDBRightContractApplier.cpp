/*
 * Turns the action's configuration into a list of non-empty right names and passes it, with the
 * process's pid, to the shared granting code.
 */
#include "extension/actions/AuthorizationDBRightContractApplier.h"

#include <fmt/ranges.h>

#include "enforcement/policy/actions/AuthorizationDBRightContract.h"
#include "enforcement/policy/records/QELProcInfo.h"
#include "extension/actions/RightsGrant.h"

namespace qel {

void AuthorizationDBRightContractApplier::applyActionToProcess(
    const XmlBasedContract& contract, const ApplicationControlPolicyContract&, QELProcInfo& process,
    QELPolicyEvaluationResult&) const {
  const auto& action = dynamic_cast<const AuthorizationDBRightContract&>(contract);
  const auto name = action.Name.value_or("");
  std::vector<std::string> rights;
  // Blank names are dropped before the fallback is considered: a list of "" and "a" grants "a" and
  // ignores the single right, while a list of only "" falls back to it.
  for (const auto& right : action.rights)
    if (!right.empty()) rights.push_back(right);
  if (rights.empty() && action.right && !action.right->empty()) rights.push_back(*action.right);
  if (rights.empty()) {
    log_.error("applyActionToProcess - '{}' has no rights to apply.", name);
    return;
  }
  log_.debug("applyActionToProcess - Processing '{}', rights '{}'...", name,
             fmt::join(rights, ", "));
  RightsGrant::grantRights(rights, process.pid, log_);
}

}  // namespace qel
