/*
 * Gives the application its rights manager, over the caller's authorization database or a
 * property-list one, and makes it the default reaction to new policies.
 */
#include "enforcement/execution/QELAuthorizationDBManager.h"
#include "enforcement/policy/services/ServiceContainer.h"
#include "extension/app/QELApplication.h"
#include "platform/authorization/linux/PlistAuthorizationDatabase.h"

namespace qel {

void QELApplication::createRightsServices() {
  auto database = dependencies_.authorizationDatabase
                      ? dependencies_.authorizationDatabase
                      : std::make_shared<platform::PlistAuthorizationDatabase>();
  authorizationDBManager_ = std::make_shared<QELAuthorizationDBManager>(std::move(database));
  ServiceContainer::registerService<QELAuthorizationDBManager>(authorizationDBManager_);
  // The function holds its own shared pointer, so the manager lives as long as any copy.
  if (!dependencies_.processPolicies)
    dependencies_.processPolicies = [manager = authorizationDBManager_] {
      manager->processPolicies();
    };
}

}  // namespace qel
