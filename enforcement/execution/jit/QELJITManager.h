#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "enforcement/execution/jit/QELJITClock.h"
#include "enforcement/execution/jit/QELJITDirectory.h"
#include "enforcement/execution/jit/QELJITEntry.h"
#include "enforcement/execution/jit/QELJITManageOperation.h"
#include "enforcement/execution/jit/QELJITStore.h"
#include "enforcement/policy/config/ProvisionedGroupsLoader.h"
#include "platform/log/Logger.h"

namespace qel {

// Grants a local user membership of a local group on behalf of one process and takes it away
// again when its time runs out, when the process exits or when the console user changes. Every
// membership it adds is stored, so that a restarted manager ends what an earlier one started.
//
// Lock order: managedPids before the directory's provisioned groups; the reference counts and
// the active approval each under their own lock, never held while another is taken.
class QELJITManager : public ProvisionedGroupsLoader,
                      public std::enable_shared_from_this<QELJITManager> {
 public:
  struct Dependencies {
    // The local account directory; nothing means the manager runs without a node.
    std::shared_ptr<platform::DirectoryService> directory;
    // Nothing means the memberships are not persisted.
    std::shared_ptr<QELJITStore> store;
    std::shared_ptr<QELJITClock> clock;
    // Whether a process with that id runs; /proc by default.
    std::function<bool(std::int32_t)> processRunning;
  };

  // Opens the local node, then takes over the stored memberships.
  static std::shared_ptr<QELJITManager> create(Dependencies dependencies);
  // Ends every membership it holds.
  ~QELJITManager();
  QELJITManager(const QELJITManager&) = delete;
  QELJITManager& operator=(const QELJITManager&) = delete;

  // True only when the user was added to the group now.
  bool manageUser(const std::string& user, std::int32_t pid, const std::string& group,
                  std::int64_t options, std::uint64_t timeInGroup);
  void removeManagedPid(std::int32_t pid);
  // A process ended: its memberships end too, unless its executable is an installer (its
  // path ends with "/installer" in any case), whose memberships end only by time or cleanup.
  void processExited(std::int32_t pid, std::string_view executablePath);
  void removeManagedPid(std::int32_t pid, const std::string& user, const std::string& group);
  void updateActiveApprovalAccessTimeWith(std::uint64_t accessTime);
  void cancelCurrentJITOperation();
  void cleanup(bool force);

  std::map<std::string, std::int64_t> groupMembershipForUser(const std::string& user) const;
  std::int64_t adminGroupMembershipForUser(const std::string& user) const;
  std::optional<QELJITEntry> entryForUser(const std::string& user, const std::string& group) const;
  std::optional<int> referenceCountForUser(const std::string& user, const std::string& group) const;

  // The configuration's provisioned groups, whose memberships a release never undoes.
  void loadProvisionedManagedGroups(
      const std::vector<std::shared_ptr<const ProvisionedUserGroupResourceContract>>& contracts)
      override {
    directory_->loadProvisionedManagedGroups(contracts);
  }

  QELJITDirectory& directory() { return *directory_; }
  // The pending removal of the active approval, if any (for the control service and tests).
  std::shared_ptr<QELJITManageOperation> activeApprovalOperation() const;

  static bool processRunning(std::int32_t pid);

 private:
  explicit QELJITManager(Dependencies dependencies);
  void loadFromStore();
  void scheduleManagedPidRemoval(std::int32_t pid, const std::string& user,
                                 const std::string& group, std::uint64_t delay,
                                 std::int64_t options);
  bool processRemovalOfEntry(const QELJITEntry& entry, std::int32_t pid);
  void incrementReferenceCountForUser(const std::string& user, const std::string& group,
                                      int by = 1);
  // Takes the matching entries out of the pid's array (all of them without a user), so that
  // only one caller ever releases an entry.
  std::vector<QELJITEntry> claimEntries(std::int32_t pid, const std::string* user,
                                        const std::string* group);
  void returnEntries(std::int32_t pid, const std::vector<QELJITEntry>& entries);

  platform::Logger log_{"com.velmora.qel", "jitmanager"};
  std::shared_ptr<QELJITClock> clock_;
  std::shared_ptr<QELJITStore> store_;
  std::function<bool(std::int32_t)> processRunning_;
  std::unique_ptr<QELJITDirectory> directory_;

  mutable std::mutex managedPidsMutex_;
  std::map<std::int32_t, std::vector<QELJITEntry>> managedPids_;

  mutable std::shared_mutex userReferencesMutex_;
  std::map<std::string, std::map<std::string, int>> userReferences_;

  std::mutex operationsMutex_;
  std::vector<std::shared_ptr<QELJITManageOperation>> operations_;

  mutable std::mutex activeApprovalMutex_;
  std::shared_ptr<QELJITManageOperation> jitActiveApprovalOperation_;
  std::string jitActiveApprovalUser_;
  std::int32_t jitActiveApprovalPid_ = -1;
};

}  // namespace qel
