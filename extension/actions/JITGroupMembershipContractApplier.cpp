/*
 * Hands the launching user and process to the just-in-time group manager, with the group, duration
 * and options from the action. The user is found from the process's uid, and a missing manager or
 * user name ends the action with an error line and no request. The evaluation result is left
 * alone, so neither failure changes the answer to the launch.
 */
#include "extension/actions/JITGroupMembershipContractApplier.h"

#include "enforcement/policy/actions/JITGroupMembershipContract.h"
#include "enforcement/policy/log/LogMessage.h"
#include "enforcement/policy/records/QELProcInfo.h"
#include "enforcement/policy/records/QELUserInfo.h"
#include "enforcement/policy/services/ServiceContainer.h"

namespace qel {

void JITGroupMembershipContractApplier::applyActionToProcess(
    const XmlBasedContract& contract, const ApplicationControlPolicyContract&, QELProcInfo& process,
    QELPolicyEvaluationResult&) const {
  const auto& action = dynamic_cast<const JITGroupMembershipContract&>(contract);
  const auto manager = ServiceContainer::getService<IJITManagerService>();
  if (!manager) {
    logMessage(kLogError, stderr, "QELJITManager service not found in container.");
    return;
  }
  logMessage(kLogDebug, stdout,
             "applyActionToProcess - Processing '{}', group '{}', removeOnExit '{}', timeInGroup "
             "'{}', suppressSudoPassword '{}'...",
             action.Name.value_or(""), action.group, int{action.removeOnExit},
             action.timeInGroupSec, int{action.suppressSudoPassword});
  const auto user = QELUserInfo::getUserNameForUid(process.uid);
  if (!user || user->empty()) {
    logMessage(kLogError, stderr, "Unable to get username for '{}'.", process.uid);
    return;
  }
  // The options are separate flags joined with a bitwise or; with neither setting on, the manager
  // gets 0.
  std::int64_t options = 0;
  if (action.removeOnExit) options |= IJITManagerService::kRemoveOnExit;
  if (action.suppressSudoPassword) options |= IJITManagerService::kSuppressSudoPassword;
  // The pid goes along with the user name, tying the request to this process.
  manager->manageUser(*user, process.pid, action.group, options, action.timeInGroupSec);
}

}  // namespace qel
