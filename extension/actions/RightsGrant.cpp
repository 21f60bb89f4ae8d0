/*
 * Looks up the execution controller and the rights database manager, then hands each right to
 * both. The controller comes first, so the pid is recorded before the right is switched.
 */
#include "extension/actions/RightsGrant.h"

#include "enforcement/execution/QELAuthorizationDBManager.h"
#include "enforcement/execution/QELExecutionController.h"
#include "enforcement/policy/services/ServiceContainer.h"

namespace qel {

void RightsGrant::grantRights(const std::vector<std::string>& rights, std::int32_t pid,
                              const platform::Logger& log) {
  const auto controller = ServiceContainer::getService<QELExecutionController>();
  if (!controller) {
    log.error("QELExecutionController service not found in container.");
    return;
  }
  // Both services are fetched before the loop, so a missing one leaves no right half granted. An
  // empty list changes nothing.
  const auto manager = ServiceContainer::getService<QELAuthorizationDBManager>();
  if (!manager) {
    log.error("QELAuthorizationDBManager service not found in container.");
    return;
  }
  for (const auto& right : rights) {
    controller->addRight(right, pid);
    manager->processRight(right, true);
  }
}

}  // namespace qel
