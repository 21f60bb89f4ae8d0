#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "base/contracts/policies/ApplicationControlPolicyContract.h"
#include "base/contracts/policies/RemoteScheduledClientCommandContract.h"
#include "platform/log/Logger.h"
#include "zvcored/clientitems/ClientItemManagerError.h"
#include "zvcored/clientitems/ItemsOfInterest.h"
#include "zvcored/clientitems/PolicyStore.h"
#include "zvcored/clientitems/ScheduleUpdating.h"

namespace zv {

// The policy cycle's last two steps, which hand the server's policies to the parts that act on
// them:
// - every scheduled-command policy goes to the task manager, in order; its first failure ends
//   the step (the later policies wait for the next cycle);
// - the actions and filters the application-control policies name are fetched when missing,
//   then the just-in-time administrator request is worked out: the policy whose only positive
//   filter is the admin-privilege-request filter and whose only action is an approval-request
//   message, the lowest priority number winning (the first of equals, in the order given). It
//   replaces the single row of ClientItemJitAdminRequest in one transaction; when none
//   qualifies the table ends empty, and when the row cannot be written the table ends empty
//   too and the step fails, so an outdated request never stays in force.
// Runs on the client item store's strand; keeps nothing between cycles.
class PolicyHandOverSteps {
 public:
  using Result = std::expected<void, ClientItemManagerError>;
  using ScheduledPolicies =
      std::vector<std::shared_ptr<const RemoteScheduledClientCommandContract>>;
  using ApplicationControlPolicies =
      std::vector<std::shared_ptr<const ApplicationControlPolicyContract>>;

  PolicyHandOverSteps(PolicyStore& store, std::shared_ptr<ScheduleUpdating> taskManager,
                      platform::Logger log);

  Result processScheduledPolicies(const ScheduledPolicies& policies);
  // The ids of the items the policies name (directly or through their filters) that could not
  // be fetched, which a later cycle asks for again; or the step's failure.
  std::expected<std::vector<Uuid>, ClientItemManagerError> processApplicationControlPolicies(
      const ApplicationControlPolicies& policies);
  Result handleJITAdminRequestPolicies(const ApplicationControlPolicies& policies);
  // The id of the policy's approval-request message when the policy answers a request for
  // administrator privileges with one; none otherwise (also when an item is not stored or
  // cannot be read). Writes no log line.
  std::optional<Uuid> jitAdminRequestAction(const ApplicationControlPolicyContract& policy);

 private:
  template <typename Contract>
  std::shared_ptr<const Contract> storedContract(const Uuid& id);

  PolicyStore& store_;
  std::shared_ptr<ScheduleUpdating> taskManager_;
  platform::Logger log_;
  ItemsOfInterest itemsOfInterest_;
};

}  // namespace zv
