#pragma once

namespace qel {

// Whoever keeps the provisioned groups it manages (the just-in-time manager of the enforcement
// service) registers itself in the service container under this interface; the current
// configuration tells it after every load of the provisioned groups, within that reload.
class ProvisionedGroupsLoader {
 public:
  virtual ~ProvisionedGroupsLoader() = default;
  // Reads the groups from the current configuration's snapshot; it must not reload.
  virtual void loadProvisionedManagedGroups() = 0;
};

}  // namespace qel
