/*
 * Checks an event's approval with the server and then spends it, giving yes only when the second
 * call succeeds too. The exception is a failed status check, where the event's offline fallback
 * and the caller's choice together decide.
 */
#include "enforcement/execution/approvals/ApprovalConsumption.h"

#include "enforcement/policy/log/QelLogCategories.h"

namespace qel {

bool ApprovalConsumption::consumeApprovalForEvent(const QELStoredEvent& event,
                                                  const ApprovalsWebClient& client,
                                                  Unreachable unreachable) {
  const auto log = qelLogger(LogCategory::execController);
  const auto path = event.filePath.value_or("");
  const auto answer = client.isAlreadyApproved(event);
  if (answer.errorMessage()) {
    log.error("Failed to determine if '{}' is already approved - {}", path, *answer.errorMessage());
    // Both conditions are needed, and this covers the status check only: once the server has
    // reported an approval, a failed consumption denies even with the fallback allowed.
    if (event.isOfflineApprovalFallbackAllowed() &&
        unreachable == Unreachable::consumedWithOfflineFallback) {
      log.info("Not consuming approval for '{}' because offline approval fallback is allowed.",
               path);
      return true;
    }
    return false;
  }
  log.debug("Approval request response = {}", answer.approvalStatus());
  if (answer.approvalStatus() != ApprovalRequestResponse::kApproved) return false;
  log.debug("Consuming approval for target '{}'.", path);
  const auto id = answer.approvalRequestId().value_or("");
  if (client.consumeApproval(id, event)) return true;
  log.info("Denying '{}', failed to consume approval for '{}'.", path, id);
  return false;
}

}  // namespace qel
