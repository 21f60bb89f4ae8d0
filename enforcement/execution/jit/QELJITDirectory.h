#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/contracts/resources/ProvisionedUserGroupResourceContract.h"
#include "enforcement/execution/jit/QELJITMembershipResult.h"
#include "enforcement/policy/policies/ProvisionedUserGroupResourceContract.h"
#include "platform/directory/Directory.h"
#include "platform/log/Logger.h"

namespace qel {

// The just-in-time manager's side of the local directory: puts a user into a local group and
// takes them out again, and keeps the memberships that provisioned user-group contracts enforce
// so that a release never undoes them. Records are looked up afresh for every change.
class QELJITDirectory {
 public:
  // The manager's reference count of a membership, nothing when it did not add it.
  using ReferenceCount =
      std::function<std::optional<int>(const std::string& user, const std::string& group)>;

  // node: the local node, absent when it could not be opened (every change then answers 0).
  QELJITDirectory(std::shared_ptr<platform::DirectoryNode> node, ReferenceCount referenceCount);

  QELJITMembershipResult addUser(const std::string& user, const std::string& group);
  QELJITMembershipResult removeUser(const std::string& user, const std::string& group);
  std::optional<std::string> getRecordNameForAttribute(std::string_view attribute,
                                                       std::string_view value,
                                                       std::string_view recordType);
  // Rebuilds the table of enforced memberships from the contracts: as the configuration loads
  // them, or as the base library reads them.
  void loadProvisionedManagedGroups(
      const std::vector<std::shared_ptr<const ProvisionedUserGroupResourceContract>>& contracts);
  void loadProvisionedManagedGroups(
      const std::vector<zv::ProvisionedUserGroupResourceContract>& contracts);

  bool hasNode() const { return node_ != nullptr; }
  platform::DirectoryNode* node() const { return node_.get(); }
  std::map<std::string, std::set<std::string>> provisionedManagedGroups() const;

 private:
  // What a provisioned group contract says of its members.
  struct ProvisionedGroup {
    std::string name;         // the contract's, for the log
    std::string accountName;  // the group's name, used when it has no relative id
    std::int64_t relativeId = 0;
    std::vector<std::int64_t> builtinUserIds;
    std::vector<std::string> provisionedUserNames;
  };
  void loadGroups(const std::vector<ProvisionedGroup>& groups);

  struct Records {
    platform::DirectoryRecord user;
    platform::DirectoryRecord group;
  };
  std::optional<Records> lookUp(const std::string& user, const std::string& group);

  std::shared_ptr<platform::DirectoryNode> node_;
  ReferenceCount referenceCount_;
  platform::Logger log_{"com.velmora.qel", "jitmanager"};
  mutable std::mutex provisionedMutex_;
  std::map<std::string, std::set<std::string>> provisionedManagedGroups_;
};

}  // namespace qel
