/*
 * Turns a cycle's policies into schedules, fetched items and at most one just-in-time request row.
 * Scheduled policies go straight to the task manager. Application-control policies first have the
 * ids they name gathered and fetched, and only then are they judged, because the judgement reads
 * the named filter and message back from the database. The steps share nothing but the store, so
 * what one leaves there is what the next one sees.
 */
#include "zvcored/clientitems/PolicyHandOverSteps.h"

#include "base/contracts/actions/DisplayAdvancedMessageContract.h"
#include "base/contracts/filters/AppBundleFilterContract.h"
#include "base/contracts/model/XmlBasedContractFactory.h"
#include "zvcored/clientitems/ClientItemJitAdminRequest.h"

namespace zv {

// The last initializer reads the member log_, not the moved-from parameter, so log_ must stay
// declared before itemsOfInterest_ in the class.
PolicyHandOverSteps::PolicyHandOverSteps(PolicyStore& store,
                                         std::shared_ptr<ScheduleUpdating> taskManager,
                                         platform::Logger log)
    : store_(store),
      taskManager_(std::move(taskManager)),
      log_(std::move(log)),
      itemsOfInterest_(store, log_) {}

PolicyHandOverSteps::Result PolicyHandOverSteps::processScheduledPolicies(
    const ScheduledPolicies& policies) {
  for (const auto& policy : policies) {
    log_.info("Processing scheduled policy {} - {}", policy->itemId().uuidString(), policy->name());
    if (auto updated = taskManager_->updateSchedules(policy); !updated)
      return std::unexpected(ClientItemManagerError{
          ClientItemManagerError::Code::scheduleNotUpdated, updated.error().description});
  }
  return {};
}

std::expected<std::vector<Uuid>, ClientItemManagerError>
PolicyHandOverSteps::processApplicationControlPolicies(const ApplicationControlPolicies& policies) {
  std::vector<ItemsOfInterest::References> named;
  for (const auto& policy : policies) {
    // One entry per policy, because the limit on references counts per item: an oversized policy
    // is refused without costing the others theirs.
    auto& references = named.emplace_back(ItemsOfInterest::References{policy->itemId(), {}});
    for (const auto* ids : {&policy->applicationActionIds(), &policy->childApplicationActionIds(),
                            &policy->mandatoryFilterIds(), &policy->negativeFilterIds(),
                            &policy->positiveFilterIds()})
      references.ids.insert(references.ids.end(), ids->begin(), ids->end());
  }
  auto unfetched = itemsOfInterest_.updateItemsOfInterest(named);
  // Has to follow the fetch, so that a filter or message delivered just now already counts in this
  // cycle. If it fails, its error is returned in place of the unfetched ids.
  if (auto handled = handleJITAdminRequestPolicies(policies); !handled)
    return std::unexpected(handled.error());
  return unfetched;
}

// The choice is made before anything is written, so that clearing and saving go in one
// transaction.
PolicyHandOverSteps::Result PolicyHandOverSteps::handleJITAdminRequestPolicies(
    const ApplicationControlPolicies& policies) {
  std::optional<ClientItemJitAdminRequest> chosen;
  std::int64_t bestPriority = 0;
  for (const auto& policy : policies) {
    const auto action = jitAdminRequestAction(*policy);
    if (!action) continue;
    // The strict comparison keeps the first of equals: with priorities 5, 3, 3 the second policy
    // wins. The starting value of bestPriority is never compared, since the first qualifying
    // policy is taken while chosen is empty.
    if (!chosen || policy->priority() < bestPriority) {
      chosen = ClientItemJitAdminRequest{policy->itemId(), *action};
      bestPriority = policy->priority();
    }
  }
  std::int64_t cleared = 0;
  // Starts as success, so without an open database the step succeeds with nothing cleared.
  ClientItemDatabase::Result<void> saved;
  if (const auto database = store_.openDatabase()) {
    auto replaced = database->replaceClientItemJitAdminRequest(chosen);
    // Two failures are told apart: here the replacement as a whole failed, while replaced->saved
    // tells whether the new row was written after the clearing. The latter is returned only after
    // the cleared count is logged.
    if (!replaced) return std::unexpected(ClientItemManagerError::database(replaced.error()));
    cleared = replaced->cleared;
    saved = std::move(replaced->saved);
  }
  log_.debug("{} item(s) were cleared from the ClientItemJitAdminRequest table.", cleared);
  if (!saved) return std::unexpected(ClientItemManagerError::database(saved.error()));
  return {};
}

template <typename Contract>
std::shared_ptr<const Contract> PolicyHandOverSteps::storedContract(const Uuid& id) {
  const auto database = store_.openDatabase();
  if (!database) return nullptr;
  auto stored = database->clientItem(id);
  if (!stored || !*stored || !(*stored)->xml) return nullptr;
  auto contract = XmlBasedContractFactory::shared().makeContract(*(*stored)->xml);
  if (!contract) return nullptr;
  // The cast gives null when the id belongs to an item of another kind, so callers treat a wrong
  // type just like a missing item.
  return std::dynamic_pointer_cast<const Contract>(*contract);
}

std::optional<Uuid> PolicyHandOverSteps::jitAdminRequestAction(
    const ApplicationControlPolicyContract& policy) {
  const auto& filters = policy.positiveFilterIds();
  const auto& actions = policy.applicationActionIds();
  // Settled from the policy alone, before any database read. A policy without actions passes here
  // and is turned down below, before actions.front() is reached.
  if (filters.size() != 1 || actions.size() > 1) return std::nullopt;
  const auto filter = storedContract<AppBundleFilterContract>(filters.front());
  if (!filter || !filter->isAdminPrivilegeRequestFilter() || actions.empty()) return std::nullopt;
  const auto message = storedContract<DisplayAdvancedMessageContract>(actions.front());
  if (!message || message->messageType() != AdvancedMessageType::approvalRequest)
    return std::nullopt;
  return message->itemId();
}

}  // namespace zv
