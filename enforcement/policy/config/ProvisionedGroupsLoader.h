#pragma once

#include <memory>
#include <vector>

#include "enforcement/policy/policies/ProvisionedUserGroupResourceContract.h"

namespace qel {

// Whoever keeps the provisioned groups it manages (the just-in-time manager of the enforcement
// service) registers itself in the service container under this interface; the current
// configuration hands it the contracts after every load of the provisioned groups, within that
// reload. A program without one (the policy tool) keeps no groups.
class ProvisionedGroupsLoader {
 public:
  virtual ~ProvisionedGroupsLoader() = default;
  // Rebuilds the groups from the contracts just loaded; it must not reload the configuration.
  virtual void loadProvisionedManagedGroups(
      const std::vector<std::shared_ptr<const ProvisionedUserGroupResourceContract>>&
          contracts) = 0;
};

}  // namespace qel
