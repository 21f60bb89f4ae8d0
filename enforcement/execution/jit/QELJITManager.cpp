/*
 * Grants group memberships on behalf of processes and takes them back when the process exits, a
 * timer fires or the manager ends. A grant passes through the directory, the reference counts, the
 * entries per pid, the store and, if timed, an operation on the clock. A release first claims the
 * entries, so that competing releases cannot both act on one, then lowers the count; the last
 * reference takes the user out of the group. Counts, entries, operations and the active approval
 * have a mutex each. On creation, stored rows rebuild this state before the manager is handed out.
 */
#include "enforcement/execution/jit/QELJITManager.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <tuple>

#include "enforcement/execution/jit/QELJITAsioClock.h"

namespace qel {

namespace {
constexpr const char* kAdminGroup = "admin";
}  // namespace

// Zero and negative pids count as not running. The error_code overload turns a failed check into
// false instead of an exception.
bool QELJITManager::processRunning(std::int32_t pid) {
  std::error_code error;
  return pid > 0 && std::filesystem::exists("/proc/" + std::to_string(pid), error);
}

std::shared_ptr<QELJITManager> QELJITManager::create(Dependencies dependencies) {
  std::shared_ptr<QELJITManager> manager(new QELJITManager(std::move(dependencies)));
  // Must wait until a shared_ptr owns the manager: scheduling uses weak_from_this, which is empty
  // during construction, and restored timers would then never reach the manager.
  manager->loadFromStore();
  return manager;
}

QELJITManager::QELJITManager(Dependencies dependencies)
    : clock_(dependencies.clock ? std::move(dependencies.clock)
                                : std::make_shared<QELJITAsioClock>()),
      store_(std::move(dependencies.store)),
      processRunning_(dependencies.processRunning ? std::move(dependencies.processRunning)
                                                  : &QELJITManager::processRunning) {
  // Stays null when the node cannot be opened. The manager still works as an object, but addUser
  // then answers InvalidNode and manageUser refuses.
  std::shared_ptr<platform::DirectoryNode> node;
  if (dependencies.directory) {
    auto opened = dependencies.directory->openNode(platform::kLocalDefaultNode);
    if (opened)
      node = std::move(*opened);
    else
      log_.error("Error getting Local Default Node - '{}'", opened.error().description);
  } else {
    log_.error("Error getting Local Default Node - '{}'", "no directory service");
  }
  directory_ = std::make_unique<QELJITDirectory>(
      std::move(node), [this](const std::string& user, const std::string& group) {
        return referenceCountForUser(user, group);
      });
}

// Weak references have expired by now, so a timer firing meanwhile finds no manager; the forced
// cleanup does the releasing instead.
QELJITManager::~QELJITManager() { cleanup(true); }

// --- Reference counts -------------------------------------------------------------------------

std::optional<int> QELJITManager::referenceCountForUser(const std::string& user,
                                                        const std::string& group) const {
  // No value means that the manager holds no such membership. addUser relies on this, which is why
  // the last release erases the count rather than leaving it at 0.
  std::shared_lock lock(userReferencesMutex_);
  auto groups = userReferences_.find(user);
  if (groups == userReferences_.end()) return std::nullopt;
  auto count = groups->second.find(group);
  if (count == groups->second.end()) return std::nullopt;
  return count->second;
}

void QELJITManager::incrementReferenceCountForUser(const std::string& user,
                                                   const std::string& group, int by) {
  std::unique_lock lock(userReferencesMutex_);
  auto groups = userReferences_.find(user);
  if (groups == userReferences_.end()) {
    log_.debug("No references for user '{}', adding '{}'.", user, group);
    userReferences_[user][group] = by;
    return;
  }
  log_.debug("Found {} references for user '{}'.", groups->second.size(), user);
  auto count = groups->second.find(group);
  if (count == groups->second.end()) {
    log_.debug("No current group '{}' reference count for user '{}', setting it to 1.", group,
               user);
    groups->second[group] = by;
  } else {
    log_.debug("Found group '{}' reference count '{}' for user '{}', incrementing.", group,
               count->second, user);
    count->second += by;
  }
}

// Gives up one reference; false means there was none to give up. With two processes holding ada in
// admin the count is 2: the first release lowers it to 1, and the second erases it and removes her
// from the group.
bool QELJITManager::processRemovalOfEntry(const QELJITEntry& entry, std::int32_t pid) {
  bool removeUser = false;
  {
    std::unique_lock lock(userReferencesMutex_);
    auto groups = userReferences_.find(entry.user);
    std::map<std::string, int>::iterator count;
    if (groups == userReferences_.end() ||
        (count = groups->second.find(entry.group)) == groups->second.end()) {
      log_.error("No reference count for user '{}' in group '{}', ignoring pid '{}'.", entry.user,
                 entry.group, pid);
      return false;
    }
    if (count->second > 1) {
      log_.info("Reference count for user '{}' in group '{}' is '{}', decrementing for pid '{}'.",
                entry.user, entry.group, count->second, pid);
      --count->second;
    } else {
      log_.debug(
          "Reference count for user '{}' in group '{}' is '{}', will remove user for pid '{}'.",
          entry.user, entry.group, count->second, pid);
      groups->second.erase(count);
      removeUser = true;
    }
  }
  // The directory is changed after the lock is released, so that readers of the counts do not wait
  // for it.
  if (removeUser) {
    log_.debug("Removing user '{}' from group '{}' for pid '{}'...", entry.user, entry.group, pid);
    directory_->removeUser(entry.user, entry.group);
  }
  return true;
}

// --- Granting and releasing -------------------------------------------------------------------

bool QELJITManager::manageUser(const std::string& user, std::int32_t pid, const std::string& group,
                               std::int64_t options, std::uint64_t timeInGroup) {
  const auto result = directory_->addUser(user, group);
  // Other results mean that the user was not put into the group, so no entry, count or row is
  // made.
  if (result != QELJITMembershipResult::Added && result != QELJITMembershipResult::NotManaged)
    return false;
  std::int64_t opts = options;
  // Only a membership added here is counted and marked. Release and cleanup act on that mark, so a
  // user who was in the group beforehand stays in it when the process ends.
  if (result == QELJITMembershipResult::Added) {
    opts |= QELJITOptionUserManaged;
    incrementReferenceCountForUser(user, group);
  }
  log_.debug("Managing pid '{}' for JIT group membership.", pid);
  // The end is kept in wall-clock seconds, which still mean something after a restart: granted at
  // 1000 for 300 seconds, it ends at 1300.
  const QELJITEntry entry{user, group, opts,
                          clock_->now() + static_cast<std::int64_t>(timeInGroup)};
  {
    std::lock_guard lock(managedPidsMutex_);
    auto& entries = managedPids_[pid];
    if (entries.empty())
      log_.debug("Adding array entry '{}'", entry.description());
    else
      log_.debug("Adding entry '{}'", entry.description());
    entries.push_back(entry);
  }
  // The entry stays in memory for the membership queries, but gets no row: loadFromStore marks
  // each row as managed and would later remove a user whom the manager never added.
  if (result == QELJITMembershipResult::NotManaged) return false;
  // A failed write does not undo the grant; it is only lost to a restart.
  if (!store_ || !store_->addManagedEntry(user, pid, group, opts, entry.timeToRemove))
    log_.error("Failed to add managed entry to database. JIT management will not be persisted.");
  if (!(options & QELJITOptionRemoveOnExit))
    scheduleManagedPidRemoval(pid, user, group, timeInGroup, opts);
  return true;
}

// Takes the matching entries out under the lock, so that when a process exit and a timer compete,
// just one of them gets each entry. Pass user and group together or both null: group is
// dereferenced whenever user is set.
std::vector<QELJITEntry> QELJITManager::claimEntries(std::int32_t pid, const std::string* user,
                                                     const std::string* group) {
  std::lock_guard lock(managedPidsMutex_);
  auto held = managedPids_.find(pid);
  if (held == managedPids_.end()) return {};
  std::vector<QELJITEntry> claimed;
  std::erase_if(held->second, [&](const QELJITEntry& entry) {
    if (user && (entry.user != *user || entry.group != *group)) return false;
    claimed.push_back(entry);
    return true;
  });
  // Only a claim on the whole pid drops its key; a narrower claim may leave an empty list behind,
  // which manageUser fills again.
  if (!user) managedPids_.erase(held);
  return claimed;
}

void QELJITManager::returnEntries(std::int32_t pid, const std::vector<QELJITEntry>& entries) {
  // Leaving early keeps the lookup below from creating an empty list for the pid.
  if (entries.empty()) return;
  std::lock_guard lock(managedPidsMutex_);
  auto& held = managedPids_[pid];
  // Goes in front, so that older entries stay ahead of those added since the claim.
  held.insert(held.begin(), entries.begin(), entries.end());
}

void QELJITManager::processExited(std::int32_t pid, std::string_view executablePath) {
  constexpr std::string_view kInstaller = "/installer";
  // Compares the end of the path without regard to case. The slash is part of the match:
  // "/usr/sbin/Installer" is exempt, "/opt/myinstaller" is not. Entries of an exempt process stay
  // until a timer or a cleanup takes them.
  const bool installer =
      executablePath.size() >= kInstaller.size() &&
      std::ranges::equal(
          executablePath.substr(executablePath.size() - kInstaller.size()), kInstaller,
          [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  if (!installer) removeManagedPid(pid);
}

void QELJITManager::removeManagedPid(std::int32_t pid) {
  auto entries = claimEntries(pid, nullptr, nullptr);
  if (entries.empty()) return;
  bool changed = false;
  std::vector<QELJITEntry> unreleased;
  for (const auto& entry : entries) {
    // An unmanaged entry describes a membership that the user had anyway, so forgetting it is all
    // there is to do.
    if (!entry.isManaged()) {
      log_.debug("Removing managed pid '{}' for user '{}'.", pid, entry.user);
      changed = true;
    } else if (processRemovalOfEntry(entry, pid)) {
      changed = true;
    } else {
      unreleased.push_back(entry);
    }
  }
  if (!changed) {
    // Nothing could be released: the entries and rows stay for a later attempt.
    returnEntries(pid, unreleased);
    return;
  }
  returnEntries(pid, unreleased);
  if (store_) store_->deleteManagedPid(pid);
}

void QELJITManager::removeManagedPid(std::int32_t pid, const std::string& user,
                                     const std::string& group) {
  auto entries = claimEntries(pid, &user, &group);
  std::vector<QELJITEntry> unreleased;
  for (const auto& entry : entries) {
    // Already claimed, and without a row or a count of its own, it needs no further step.
    if (!entry.isManaged()) continue;
    if (processRemovalOfEntry(entry, pid)) {
      if (store_) store_->deleteManagedPid(pid, user, group);
    } else {
      unreleased.push_back(entry);
    }
  }
  returnEntries(pid, unreleased);
}

// --- Timed removals and the active approval ---------------------------------------------------

void QELJITManager::scheduleManagedPidRemoval(std::int32_t pid, const std::string& user,
                                              const std::string& group, std::uint64_t delay,
                                              std::int64_t options) {
  // A strong reference here would keep the manager alive until its last timer fired, and put off
  // the cleanup in its destructor.
  std::weak_ptr<QELJITManager> weak = weak_from_this();
  auto operation = std::make_shared<QELJITManageOperation>(
      std::chrono::seconds(delay), [weak, pid, user, group] {
        if (auto manager = weak.lock()) manager->removeManagedPid(pid, user, group);
      });
  // Remembers the latest approval, so that it can be cancelled or re-timed later.
  if (options & QELJITOptionActiveApproval) {
    std::lock_guard lock(activeApprovalMutex_);
    jitActiveApprovalOperation_ = operation;
    jitActiveApprovalUser_ = user;
    jitActiveApprovalPid_ = pid;
  }
  {
    std::lock_guard lock(operationsMutex_);
    // Finished operations are dropped on each new one, which keeps the list from growing with
    // every grant.
    std::erase_if(operations_, [](const auto& held) { return held->isFinished(); });
    operations_.push_back(operation);
  }
  log_.debug(
      "Queueing user '{}' to be removed from group '{}' in '{}' seconds for JIT group "
      "membership.",
      user, group, delay);
  // Comes after the operation is listed, so that a forced cleanup can find it. If one cancels it
  // before this line, start sees it finished and sets no timer.
  operation->start(*clock_);
}

std::shared_ptr<QELJITManageOperation> QELJITManager::activeApprovalOperation() const {
  std::lock_guard lock(activeApprovalMutex_);
  return jitActiveApprovalOperation_;
}

// Stops the timed removal alone; the membership, its entry and its row stay.
void QELJITManager::cancelCurrentJITOperation() {
  if (auto operation = activeApprovalOperation()) operation->cancel();
}

void QELJITManager::updateActiveApprovalAccessTimeWith(std::uint64_t accessTime) {
  std::string user;
  std::int32_t pid = -1;
  {
    std::lock_guard lock(activeApprovalMutex_);
    user = jitActiveApprovalUser_;
    pid = jitActiveApprovalPid_;
  }
  // The new time counts from now, not from the old end: a grant due at 1300, re-timed at 1200 with
  // 600, ends at 1800.
  const auto timeToRemove = clock_->now() + static_cast<std::int64_t>(accessTime);
  // Only a membership still held is re-timed: a row for one already released would make the
  // next start remove the user from the group.
  std::optional<std::int64_t> options;
  {
    std::lock_guard lock(managedPidsMutex_);
    if (auto held = managedPids_.find(pid); held != managedPids_.end()) {
      for (auto& entry : held->second) {
        if (entry.user == user && entry.group == kAdminGroup && entry.isManaged()) {
          entry.timeToRemove = timeToRemove;
          options = entry.options;
          break;
        }
      }
    }
  }
  if (!options) {
    log_.info("No active approval of user '{}' for pid '{}' is held, nothing to re-time.", user,
              pid);
    return;
  }
  // Must come before the new removal is scheduled, which overwrites the remembered operation.
  // Otherwise the old timer would still end the membership at the old time.
  cancelCurrentJITOperation();
  if (store_ && !store_->replaceManagedEntries(
                    user, pid, kAdminGroup,
                    *options | QELJITOptionUserManaged | QELJITOptionActiveApproval, timeToRemove))
    log_.error("Failed to add managed entry to database. JIT management will not be persisted.");
  // The active-approval bit makes this new operation the one that the next cancel or re-timing
  // finds.
  scheduleManagedPidRemoval(pid, user, kAdminGroup, accessTime, QELJITOptionActiveApproval);
}

// --- Cleanup and queries ----------------------------------------------------------------------

void QELJITManager::cleanup(bool force) {
  log_.info("{} JIT group memberships...", force ? "Forcing cleanup of" : "Cleaning up");
  {
    std::lock_guard lock(managedPidsMutex_);
    const auto now = clock_->now();
    // Reference counts play no part here, since all entries are dropped together. The directory is
    // called with managedPidsMutex_ held, so removeUser must not come back for that mutex.
    for (const auto& [pid, entries] : managedPids_)
      for (const auto& entry : entries)
        if (entry.isManaged() && (force || entry.removeOnExit() || now > entry.timeToRemove))
          directory_->removeUser(entry.user, entry.group);
    managedPids_.clear();
  }
  log_.info("Done cleaning up JIT group memberships.");
  {
    std::unique_lock lock(userReferencesMutex_);
    userReferences_.clear();
  }
  // An ordinary cleanup keeps the rows, from which the next start can rebuild memberships that
  // were not yet due.
  if (!force) return;
  if (store_) store_->deleteAllManagedEntries();
  std::lock_guard lock(operationsMutex_);
  for (const auto& operation : operations_) operation->cancel();
  operations_.clear();
}

std::map<std::string, std::int64_t> QELJITManager::groupMembershipForUser(
    const std::string& user) const {
  std::map<std::string, std::int64_t> groups;
  std::lock_guard lock(managedPidsMutex_);
  // Options are merged over all processes: 4 from one and 9 from another give 13 for the group.
  for (const auto& [pid, entries] : managedPids_)
    for (const auto& entry : entries)
      if (entry.user == user) groups[entry.group] |= entry.options;
  return groups;
}

std::int64_t QELJITManager::adminGroupMembershipForUser(const std::string& user) const {
  auto groups = groupMembershipForUser(user);
  auto admin = groups.find(kAdminGroup);
  // 0 can also mean an entry without options, so it does not prove that no membership is recorded.
  return admin == groups.end() ? 0 : admin->second;
}

std::optional<QELJITEntry> QELJITManager::entryForUser(const std::string& user,
                                                       const std::string& group) const {
  std::lock_guard lock(managedPidsMutex_);
  for (const auto& [pid, entries] : managedPids_)
    for (const auto& entry : entries)
      if (entry.user == user && entry.group == group) return entry;
  return std::nullopt;
}

// --- Start-up recovery ------------------------------------------------------------------------

void QELJITManager::loadFromStore() {
  if (!store_) return;
  // Every stored row stands for a membership this manager added (rows of the older form and of
  // earlier re-timings too): one managed entry and one reference per pid, user and group, ending
  // at the latest of its rows.
  std::map<std::tuple<std::int32_t, std::string, std::string>, QELJITEntry> memberships;
  for (const auto& row : store_->loadRows()) {
    // Rows for one pid, user and group ending at 1300 and 1800 become one entry ending at 1800.
    // Counting both would leave a reference over after the single release, and the user in the
    // group.
    auto [held, added] = memberships.try_emplace(
        {row.pid, row.user, row.group},
        QELJITEntry{row.user, row.group, row.flags | QELJITOptionUserManaged, row.whenToRemove});
    if (!added) {
      held->second.options |= row.flags;
      held->second.timeToRemove = std::max(held->second.timeToRemove, row.whenToRemove);
    }
  }
  const auto now = clock_->now();
  std::vector<std::int32_t> marked;
  for (const auto& [key, entry] : memberships) {
    const auto pid = std::get<0>(key);
    {
      std::lock_guard lock(managedPidsMutex_);
      managedPids_[pid].push_back(entry);
    }
    // Entry and count are restored even for a process that is gone, because removeManagedPid below
    // releases through them.
    incrementReferenceCountForUser(entry.user, entry.group);
    // The order matters: a dead process is released whatever its options, and a membership lasting
    // until exit is not measured against the time.
    if (!processRunning_(pid)) {
      log_.debug("Marking managed pid '{}' to be deleted because it is no longer running.", pid);
      marked.push_back(pid);
    } else if (entry.removeOnExit()) {
      continue;
    } else if (entry.timeToRemove <= now) {
      log_.debug(
          "Marking managed pid '{}' to be deleted because it has exceeded it's allowed "
          "management time.",
          pid);
      marked.push_back(pid);
    } else {
      // The branch above has ruled out a time not after now, so the difference is positive and the
      // cast cannot wrap: an end of 1800 at 1500 leaves 300 seconds.
      scheduleManagedPidRemoval(pid, entry.user, entry.group,
                                static_cast<std::uint64_t>(entry.timeToRemove - now),
                                entry.options);
    }
  }
  std::string list;
  for (auto pid : marked) list += (list.empty() ? "" : ", ") + std::to_string(pid);
  log_.debug("Removing managed pids - ({})...", list);
  // Waits until all references are counted. If a live process holds the same membership as a dead
  // one, the count is 2 by now and the user stays; releasing inside the loop could remove them too
  // early.
  for (auto pid : marked) removeManagedPid(pid);
  std::lock_guard lock(managedPidsMutex_);
  log_.debug("Loaded '{}' managed pids from database.", managedPids_.size());
}

}  // namespace qel
