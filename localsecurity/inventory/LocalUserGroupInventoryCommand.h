#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/config/identity/SystemConfig.h"
#include "base/config/util/DependencyContainer.h"
#include "localsecurity/command/LocalSecurityCommand.h"
#include "localsecurity/manager/LocalAccountManager.h"

namespace zv::localsecurity {

// The local user and group inventory of one request: the computer's resource with the
// machine's domain details and password policy, one resource per local user, then per local
// group, the computer tied to each and every group to its members that are inventoried users.
// Users and groups come in the directory's order; one account never stops the run: an
// account without an identifier, a second account of a name, a group named like an inventoried
// user (unless it is the administrators group) and a member that is no inventoried user are
// passed over with a line. Its event always goes out, addressed to the default target.
class LocalUserGroupInventoryCommand final : public LocalSecurityCommand {
 public:
  // With the daemon's shared services (which may end the process when the event transport or
  // the account manager cannot be made); fails when the machine facts cannot be read.
  static std::expected<std::unique_ptr<LocalUserGroupInventoryCommand>, SystemConfigError> make(
      DependencyContainer& services, const Uuid& policyId);

  LocalUserGroupInventoryCommand(AgentConfiguration& agentConfiguration,
                                 std::shared_ptr<const EventTransporter> eventTransport,
                                 std::shared_ptr<LocalAccountManager> localAccountManager,
                                 SystemConfig systemConfig, const Uuid& policyId);

  // Fills the event; always true, so that it is sent.
  bool inventoryLocalAccounts();

 private:
  using GroupMembers = std::unordered_map<std::string, std::vector<std::string>>;

  void addComputerPasswordSettings();
  // Records the group's members and adds its resource; nothing for a second group of a name.
  std::optional<ResourceInventory> addLocalGroupAccountResource(const LocalGroupAccount& group,
                                                                GroupMembers& groupMembers);

  std::shared_ptr<LocalAccountManager> localAccountManager_;
  SystemConfig systemConfig_;
  platform::Logger logger_;
};

}  // namespace zv::localsecurity
