#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/contracts/resources/ProvisionedUserGroupResourceContract.h"
#include "localsecurity/jit/JITDatabase.h"
#include "localsecurity/manager/LocalAccountManager.h"
#include "localsecurity/provision/MatchableAccount.h"
#include "localsecurity/provision/ProvisionSecurityError.h"
#include "platform/log/Logger.h"

namespace zv::localsecurity {

// Brings one local group into the shape of one provisioned-group item. Made with the group found
// (by relative identifier, never created then) or created (by name), every local user read once
// and the member table filled with the group's members that are local users, each unclaimed.
// The include, exclude and ignore passes then claim accounts (the last pass to match one
// decides), additions happening at once; updateGroupMembers() removes the excluded members and,
// under exact membership, the unclaimed ones, except those the just-in-time file holds in this
// group. A user listing that comes back empty while the group has members is refused: over it
// exact membership would remove everyone. Before each change of the group (its creation, an
// addition, a removal) `beforeChange` is asked; a refusal means the change is not made.
class GroupProvisioner {
 public:
  enum class MemberStatus { unmatched, matchedInclude, matchedExclude, matchedIgnore };
  using References = std::vector<std::unique_ptr<MatchableAccount>>;
  using BeforeChange =
      std::function<std::expected<void, ProvisionSecurityError>(const std::string& groupName)>;

  static std::expected<std::unique_ptr<GroupProvisioner>, ProvisionSecurityError> make(
      const ProvisionedUserGroupResourceContract& contract,
      std::shared_ptr<LocalAccountManager> localAccountManager,
      std::unique_ptr<JITDatabase> jitDatabase, BeforeChange beforeChange);

  // An addition that fails ends the pass with its error; what was added stays.
  std::expected<void, ProvisionSecurityError> matchIncluded(const References& references);
  void matchExcluded(const References& references);
  void matchIgnored(const References& references);
  void updateGroupMembers();

  const std::string& groupName() const { return groupName_; }
  bool groupWasUpdated() const { return groupWasUpdated_; }
  const std::map<std::string, MemberStatus>& memberTable() const { return currentMembersStatus_; }

 private:
  GroupProvisioner(const ProvisionedUserGroupResourceContract& contract,
                   std::shared_ptr<LocalAccountManager> localAccountManager,
                   std::unique_ptr<JITDatabase> jitDatabase, BeforeChange beforeChange);
  // The accounts a reference matches, in listing order; none (logged) for no match.
  std::vector<std::string> matchedNames(MatchableAccount& reference, bool include) const;

  const ProvisionedUserGroupResourceContract& groupContract_;
  std::string groupName_;
  std::shared_ptr<LocalAccountManager> localAccountManager_;
  std::unique_ptr<JITDatabase> jitDatabase_;
  BeforeChange beforeChange_;
  bool groupWasUpdated_ = false;
  std::vector<LocalAccountManager::User> allCurrentUsers_;
  std::map<std::string, MemberStatus> currentMembersStatus_;
  platform::Logger logger_;
};

}  // namespace zv::localsecurity
