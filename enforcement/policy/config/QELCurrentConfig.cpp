/*
 * Builds the policy set from the configuration values and the client item database, and publishes
 * it as an immutable snapshot. Changes go through update, which copies the current snapshot, lets
 * a callback alter the copy, publishes it and then hands newly loaded groups to their keeper. A
 * full reload takes the values first, then the policies, then the groups, over one database
 * session. When an existing set is in force and the database cannot be used, that set stays and
 * the draft records why. policiesReadFrom_ and referencesInForce_ describe the set in force and
 * change along with it.
 */
#include "enforcement/policy/config/QELCurrentConfig.h"

#include <fcntl.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <set>

#include "base/config/settings/TimingSettings.h"
#include "enforcement/policy/config/ClientItemDatabaseSession.h"
#include "enforcement/policy/config/ProvisionedGroupsLoader.h"
#include "enforcement/policy/contracts/ClientItemRows.h"
#include "enforcement/policy/contracts/ContractValues.h"
#include "enforcement/policy/log/QelLogCategories.h"
#include "enforcement/policy/services/ServiceContainer.h"
#include "platform/root/SystemRoot.h"

namespace qel {
namespace {

constexpr std::string_view kProvisionedUserGroupClientGuid = "2c8cdd57-ceac-4321-ad63-611e2c92231d";

using Read = std::expected<void, zv::DatabaseError>;

// Each row is a build of its own, entered from the top of the database's scope.
template <typename T>
std::expected<std::shared_ptr<const T>, zv::DatabaseError> buildRow(const ReferenceScope& top,
                                                                    const ClientItemRow& row) {
  // Two kinds of failure stay apart: a null pointer means that this row gave no contract and the
  // caller goes on with the next one, while an error means that the database failed and ends the
  // whole read. A row without XML is built from empty text.
  const auto scope = top.enter(row.guid);
  if (!scope) return nullptr;
  return buildContract<T>(row.xml.value_or(""), *scope);
}

std::chrono::milliseconds setting(std::string_view key, std::chrono::seconds fallback) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      zv::TimingSettings::seconds(key, fallback));
}

}  // namespace

QELCurrentConfig::Options QELCurrentConfig::Options::fromSettings() {
  return {setting("clientItemDatabaseBusyTimeout", std::chrono::seconds(5)),
          setting("jitAdminPolicyInfoTimeout", std::chrono::seconds(15))};
}

QELCurrentConfig& QELCurrentConfig::sharedConfig() {
  static auto* config = new QELCurrentConfig(Options::fromSettings());
  return *config;
}

// Starts with an empty snapshot, so snapshot() gives readers an object even before the first load.
QELCurrentConfig::QELCurrentConfig(Options options)
    : options_(options),
      log_(qelCommonLogger(LogCategory::currentConfig)),
      snapshot_(std::make_shared<const PolicySnapshot>()) {}

// The lock covers only the copying of the pointer. A reader keeps the snapshot it got for as long
// as it holds it, unaffected by later updates, so one decision should work from one snapshot.
std::shared_ptr<const PolicySnapshot> QELCurrentConfig::snapshot() const {
  std::lock_guard lock(snapshotMutex_);
  return snapshot_;
}

void QELCurrentConfig::publish(std::shared_ptr<const PolicySnapshot> snapshot) {
  std::lock_guard lock(snapshotMutex_);
  snapshot_ = std::move(snapshot);
}

// When the change loaded the groups, their keeper is told once the new snapshot is out.
void QELCurrentConfig::update(const std::function<bool(PolicySnapshot&)>& change) {
  // Held from the copy to the end of the keeper's call, so that two changes cannot start from the
  // same snapshot and lose one another's result. snapshotMutex_ is taken inside it only briefly,
  // which lets readers go on during a slow database read.
  std::lock_guard lock(updateMutex_);
  auto draft = std::make_shared<PolicySnapshot>(*snapshot());
  const bool groupsLoaded = change(*draft);
  const auto groups = draft->provisionedUserGroupResourceContracts;
  publish(std::move(draft));
  if (!groupsLoaded) return;
  // Optional: a program without a just-in-time manager (the policy tool) keeps no groups.
  if (auto loader = ServiceContainer::optionalService<ProvisionedGroupsLoader>()) {
    log_.debug("Attempting to tell JITManager to load provisioned managed groups...");
    loader->loadProvisionedManagedGroups(groups);
    log_.debug("JITManager completed loading provisioned managed groups.");
  }
}

// A null session means that no path was given, which loadPolicies and loadGroups take as an order
// to clear. A path whose file is missing still gives a session, and the two then check fileExists
// themselves.
std::unique_ptr<ClientItemDatabaseSession> QELCurrentConfig::sessionFor(
    const std::optional<std::string>& path) const {
  if (!path || path->empty()) return nullptr;
  return std::make_unique<ClientItemDatabaseSession>(platform::SystemRoot::resolve(*path),
                                                     options_.busyTimeout);
}

void QELCurrentConfig::reload(const nlohmann::json& configData,
                              const std::optional<std::string>& clientItemsDbPath, Cause cause) {
  update([&](PolicySnapshot& draft) {
    // The values come first because loadPolicies reads enabledPolicyGuids from the draft. The
    // earlier fault is dropped here and set again only if this read meets one.
    draft.values = ConfigurationValues::fromJson(configData, draft.values);
    draft.unreadableDatabase.reset();
    const auto session = sessionFor(clientItemsDbPath);
    // The groups kept with the policies: the store that could not give these cannot be
    // trusted for them either.
    if (loadPolicies(draft, clientItemsDbPath, session.get(), cause) == PolicyLoad::kept)
      return false;
    return loadGroups(draft, clientItemsDbPath, session.get());
  });
}

void QELCurrentConfig::reloadValues(const nlohmann::json& configData) {
  update([&](PolicySnapshot& draft) {
    draft.values = ConfigurationValues::fromJson(configData, draft.values);
    return false;
  });
}

void QELCurrentConfig::loadPoliciesFromClientDbPath(const std::optional<std::string>& path) {
  update([&](PolicySnapshot& draft) {
    // The temporary session lives until the end of this full expression, thus through the whole
    // load. The outcome is not needed, since the groups are left alone either way.
    loadPolicies(draft, path, sessionFor(path).get(), Cause::configuration);
    return false;
  });
}

void QELCurrentConfig::loadProvisionedUserGroupResourceContractsFromClientDbPath(
    const std::optional<std::string>& path) {
  update([&](PolicySnapshot& draft) { return loadGroups(draft, path, sessionFor(path).get()); });
}

void QELCurrentConfig::clearPolicies() {
  update([this](PolicySnapshot& draft) {
    draft.clearPolicies();
    forgetPoliciesInForce();
    return false;
  });
}

// The policies and the record of where they came from are cleared together, so that the next read
// counts as a first one and is taken even if incomplete. Returning false means that the groups'
// keeper is not told of the emptied list.
void QELCurrentConfig::clearAll() {
  update([this](PolicySnapshot& draft) {
    draft.clearPolicies();
    forgetPoliciesInForce();
    draft.values.machineId.reset();
    draft.values.serverId.reset();
    draft.values.lastUpdated.reset();
    draft.values.baseUrl.reset();
    draft.values.enabledPolicyGuids.reset();
    draft.provisionedUserGroupResourceContracts.clear();
    draft.values.jitAdminPrivilegesOneTimeApprovalDurationSeconds =
        ConfigurationValues::kDefaultJitApprovalDurationSeconds;
    return false;
  });
}

void QELCurrentConfig::clearProvisionedUserGroupResourceContracts() {
  update([](PolicySnapshot& draft) {
    draft.provisionedUserGroupResourceContracts.clear();
    return false;
  });
}

namespace {

// The lower priority number wins; on a tie the policy held first stays, unless the row is
// that same policy again.
void chooseConfigurationPolicy(
    PolicySnapshot& draft, std::shared_ptr<const ApplicationControlConfigPolicyContract> candidate,
    const platform::Logger& log) {
  // A reference to draft.configPolicy, which may still carry a policy from an earlier load, as
  // loadPolicies does not reset it before reading. With priority 5 held, a candidate of 3 replaces
  // it, one of 7 does not, and a different policy of 5 does not either.
  const auto& held = draft.configPolicy;
  if (!held) {
    draft.configPolicy = std::move(candidate);
  } else if (held->Priority > candidate->Priority) {
    log.info(
        "Existing configuration policy {} has priority {}, replacing with policy {}, "
        "priority {}",
        held->ItemId, held->Priority, candidate->ItemId, candidate->Priority);
    draft.configPolicy = std::move(candidate);
  } else if (held->Priority < candidate->Priority) {
    log.info(
        "Existing configuration policy {} has priority {}, will NOT replace with policy "
        "{}, priority {}",
        held->ItemId, held->Priority, candidate->ItemId, candidate->Priority);
  } else if (held->ItemId == candidate->ItemId) {
    log.info("Reloaded configuration policy {}", candidate->ItemId);
    draft.configPolicy = std::move(candidate);
  } else {
    log.info(
        "Configuration policies have the same priority {}, sticking with policy {} instead "
        "of {}",
        held->Priority, held->ItemId, candidate->ItemId);
  }
}

// Fills policyId, which readPolicies compares with the policies it takes, and the action that the
// request names. A missing request, action id or row is no error: the fields stay as loadPolicies
// reset them. An empty policy id is not passed on, because a search for an empty text would match
// every policy.
Read readJitAdminRequest(PolicySnapshot& draft, zv::SqliteDatabase& database,
                         const ReferenceScope& top, std::optional<std::string>& policyId) {
  auto request = ClientItemRows::firstJitAdminRequest(database);
  if (!request) return std::unexpected(request.error());
  if (!*request) return {};
  if ((*request)->policyId && !(*request)->policyId->empty())
    policyId = uppercased(*(*request)->policyId);
  if (!(*request)->actionId) return {};
  auto rows = ClientItemRows::withGuid(database, uppercased(*(*request)->actionId));
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) {
    draft.jitAdminActionXML = row.xml;
    auto action = buildRow<DisplayAdvancedMessageContract>(top, row);
    if (!action) return std::unexpected(action.error());
    draft.jitAdminAction = *action;
  }
  return {};
}

// What one read of the enabled policies gave: the application-control policies built, in
// database order, with the items each was built from, and what could not be had.
struct PolicyRead {
  PolicyList policies;
  std::map<std::string, std::set<std::string>> references;
  // Enabled ids without a contract of their row: no row, a row of no policy type, or one that
  // did not build (also when the version in force stands in for it).
  std::vector<std::string> missing;
  // Items whose row is there but could not be read, among those the failed builds read.
  std::vector<std::string> damaged;
};

// The items, at most a few by name.
std::string itemList(const std::vector<std::string>& items) {
  // With seven items the text names the first five and ends in "and 2 more".
  constexpr std::size_t kNamed = 5;
  if (items.size() <= kNamed) return fmt::format("{}", fmt::join(items, ", "));
  return fmt::format("{} and {} more", fmt::join(items.begin(), items.begin() + kNamed, ", "),
                     items.size() - kNamed);
}

// The entries of a shared record of the scope from an index on.
std::vector<std::string> since(const std::vector<std::string>& items, std::size_t from) {
  return {items.begin() + static_cast<std::ptrdiff_t>(from), items.end()};
}

// The version in force of the policy whose row could not be built, when the build lacked an
// item (noted absent from `absentBefore` on) that the version in force was not built from: a
// new version waiting for it.
std::shared_ptr<const ApplicationControlPolicyContract> versionInForce(
    const PolicySnapshot& draft, const std::map<std::string, std::set<std::string>>& inForce,
    const ClientItemRow& row, const ReferenceScope& top, std::size_t absentBefore,
    const platform::Logger& log) {
  const auto references = inForce.find(uppercased(row.guid));
  if (references == inForce.end()) return nullptr;
  // An item is awaited only when the version in force was not built from it. If that version used
  // A and B and the new one lacks C, C is awaited and the old version stands in; if B is what is
  // absent, the list stays empty and the policy is given up.
  std::vector<std::string> awaited;
  for (const auto& item : since(top.absentItems(), absentBefore))
    if (!references->second.contains(item) && std::ranges::find(awaited, item) == awaited.end())
      awaited.push_back(item);
  if (awaited.empty()) return nullptr;
  const auto policy = std::ranges::find_if(draft.applicablePolicies, [&](const auto& held) {
    return ReferenceScope::normalizedId(held->ItemId) == ReferenceScope::normalizedId(row.guid);
  });
  if (policy == draft.applicablePolicies.end()) return nullptr;
  log.warning(
      "Policy {} waits for client items {} it references, which are not stored yet; keeping the "
      "version of it loaded before.",
      row.guid, itemList(awaited));
  return *policy;
}

// The draft is altered along the way and not restored on an error; loadPolicies does that from its
// own copy. A database error ends the read, whereas a row that does not build only puts its id in
// missing.
std::expected<PolicyRead, zv::DatabaseError> readPolicies(
    PolicySnapshot& draft, const std::vector<std::string>& ids,
    const std::map<std::string, std::set<std::string>>& referencesInForce,
    ClientItemDatabaseSession& session, const platform::Logger& log) {
  auto database = session.database();
  if (!database) return std::unexpected(database.error());
  const ReferenceScope top(*database);
  std::optional<std::string> jitPolicyId;
  if (auto read = readJitAdminRequest(draft, **database, top, jitPolicyId); !read)
    return std::unexpected(read.error());

  auto rows = ClientItemRows::withUpperGuids(**database, ids);
  if (!rows) return std::unexpected(rows.error());
  PolicyRead result;
  std::set<std::string> built;
  for (const auto& row : *rows) {
    const auto subType = uppercased(row.subTypeGuid.value_or(""));
    // The scope's lists are shared by all rows, so the sizes noted here mark where this row's own
    // entries will begin.
    const auto damagedBefore = top.damagedItems().size();
    const auto absentBefore = top.absentItems().size();
    const auto enteredBefore = top.enteredItems().size();
    // Stays false when an older version stands in, which leaves the id among the missing ones even
    // though a policy was taken.
    bool made = false;
    // The type id may be anywhere in the uppercased text, so a value wrapped in braces matches
    // too.
    if (subType.find(QELCurrentConfig::kConfigurationPolicySubType) != std::string::npos) {
      auto policy = buildRow<ApplicationControlConfigPolicyContract>(top, row);
      if (!policy) return std::unexpected(policy.error());
      made = *policy != nullptr;
      if (made)
        chooseConfigurationPolicy(draft, std::move(*policy), log);
      else
        log.error("Configuration policy {} is invalid, keeping the configuration policy held",
                  row.guid);
    } else if (subType.find(QELCurrentConfig::kApplicationControlPolicySubType) !=
               std::string::npos) {
      auto policy = buildRow<ApplicationControlPolicyContract>(top, row);
      if (!policy) return std::unexpected(policy.error());
      made = *policy != nullptr;
      auto taken = *policy;
      if (made) {
        log.debug("Added policy {} ({}) to applicable policies", (*policy)->Name.value_or("(null)"),
                  (*policy)->Priority);
        const auto entered = since(top.enteredItems(), enteredBefore);
        result.references[uppercased(row.guid)] = {entered.begin(), entered.end()};
      } else if ((taken = versionInForce(draft, referencesInForce, row, top, absentBefore, log))) {
        // The lookup cannot throw here, as versionInForce returns a policy only after finding this
        // key.
        result.references[uppercased(row.guid)] = referencesInForce.at(uppercased(row.guid));
      } else {
        log.notice("Policy {} is invalid, not adding to applicable policies", row.guid);
      }
      if (taken) {
        result.policies.push_back(taken);
        if (jitPolicyId && uppercased(taken->ItemId).find(*jitPolicyId) != std::string::npos) {
          draft.jitAdminPolicy = taken;
          draft.jitAdminPolicyId = zv::Uuid::fromGuidString(taken->ItemId);
        }
      }
    } else {
      log.error("Unknown policy type {} for policy id {}", subType, row.guid);
    }
    if (made) {
      built.insert(uppercased(row.guid));
      continue;
    }
    const auto& damaged = top.damagedItems();
    for (auto item = damaged.begin() + static_cast<std::ptrdiff_t>(damagedBefore);
         item != damaged.end(); ++item)
      if (std::ranges::find(result.damaged, *item) == result.damaged.end())
        result.damaged.push_back(*item);
  }
  // Catches ids without a row as well as rows that failed. The comparison depends on both sides
  // being uppercase, which loadPolicies sees to for the ids.
  for (const auto& id : ids)
    if (!built.contains(id) && std::ranges::find(result.missing, id) == result.missing.end())
      result.missing.push_back(id);
  return result;
}

// The policies read become the set in force.
void takePolicies(PolicySnapshot& draft, PolicyList policies, const platform::Logger& log) {
  if (policies.empty()) {
    draft.clearPolicies();
    log.notice("No applicable policies were loaded.");
    return;
  }
  // applicablePolicies keeps the database order, and the other list is sorted stably, so that
  // policies that compare equal stay in that order.
  draft.applicablePolicies = policies;
  std::stable_sort(policies.begin(), policies.end(),
                   [](const auto& a, const auto& b) { return a->compare(*b) < 0; });
  draft.sortedApplicablePolicies = std::move(policies);
  log.info("Loaded {} applicable policies.", draft.applicablePolicies.size());
}

std::expected<std::vector<std::shared_ptr<const ProvisionedUserGroupResourceContract>>,
              zv::DatabaseError>
readGroups(ClientItemDatabaseSession& session) {
  auto database = session.database();
  if (!database) return std::unexpected(database.error());
  auto rows = ClientItemRows::withClientGuid(**database, kProvisionedUserGroupClientGuid);
  if (!rows) return std::unexpected(rows.error());
  const ReferenceScope top(*database);
  std::vector<std::shared_ptr<const ProvisionedUserGroupResourceContract>> groups;
  for (const auto& row : *rows) {
    auto built = buildRow<ProvisionedUserGroupResourceContract>(top, row);
    if (!built) return std::unexpected(built.error());
    // A row that gives no contract is left out without a log line, and the other groups are still
    // returned.
    if (*built) groups.push_back(std::move(*built));
  }
  return groups;
}

// The database by where it lies on this machine, and why it could not be read.
std::string unreadable(const std::string& path, const zv::DatabaseError& error) {
  return fmt::format("The client item database {} could not be read: {}",
                     platform::SystemRoot::resolve(path).string(), error.description());
}

}  // namespace

// The file's birth time, where its file system keeps one, tells a file made at the same place
// from the one before it, which may have left it its inode number.
std::optional<QELCurrentConfig::StoreFile> QELCurrentConfig::storeFileOf(
    const std::filesystem::path& file) {
  struct statx status {};
  if (::statx(AT_FDCWD, file.c_str(), 0, STATX_INO | STATX_BTIME, &status) != 0)
    return std::nullopt;
  StoreFile store{file, ::makedev(status.stx_dev_major, status.stx_dev_minor), status.stx_ino};
  // Without a birth time in the mask, only the path, the device and the inode number are filled
  // in.
  if ((status.stx_mask & STATX_BTIME) != 0)
    store.born = {status.stx_btime.tv_sec, status.stx_btime.tv_nsec};
  return store;
}

// Answers read when the draft now follows the configuration, even if that means no policies, and
// kept when the database could not be used and the draft is the earlier one plus a reason. reload
// goes on to the groups only after read.
QELCurrentConfig::PolicyLoad QELCurrentConfig::loadPolicies(PolicySnapshot& draft,
                                                            const std::optional<std::string>& path,
                                                            ClientItemDatabaseSession* session,
                                                            Cause cause) {
  if (!session) {
    log_.error("Client item database path is null, setting applicable policies to nothing.");
    draft.clearPolicies();
    forgetPoliciesInForce();
    return PolicyLoad::read;
  }
  const auto& enabled = draft.values.enabledPolicyGuids;
  if (!enabled || enabled->empty()) {
    log_.error("Enabled policy guids is empty, setting applicable policies to nothing.");
    draft.clearPolicies();
    forgetPoliciesInForce();
    return PolicyLoad::read;
  }
  // Copied before the just-in-time fields are reset, because the kept paths below restore the
  // draft from it. The resets are needed since readPolicies sets these fields only when it finds
  // something for them, and old values would linger.
  const PolicySnapshot before = draft;
  draft.jitAdminAction.reset();
  draft.jitAdminActionXML.reset();
  draft.jitAdminPolicy.reset();
  draft.jitAdminPolicyId.reset();
  std::vector<std::string> ids;
  for (const auto& id : *enabled) ids.push_back(uppercased(id));
  log_.debug("Looking for policies: '{}'", fmt::join(ids, "','"));

  // The core daemon sets a store aside and makes a new one at its path, which it fills a row at
  // a time: until that store reads whole, the set in force stays, with the store it came from.
  if (!session->fileExists()) {
    log_.error(
        "Client item database not found at path {}; keeping the applicable policies loaded "
        "before.",
        *path);
    // The restore comes first, as it would otherwise overwrite the reason set after it.
    // policiesReadFrom_ and referencesInForce_ are left as they are, so the next read is still
    // compared with the store behind the set in force.
    draft = before;
    draft.unreadableDatabase =
        fmt::format("The client item database {} is not there", session->file().string());
    return PolicyLoad::kept;
  }
  // Taken before the read: a file put in its place meanwhile is then another store.
  const auto store = storeFileOf(session->file());
  auto read = readPolicies(draft, ids, referencesInForce_, *session, log_);
  if (!read) {
    log_.error(
        "Client item database at path {} could not be read: {}; keeping the applicable "
        "policies loaded before.",
        *path, read.error().description());
    session->failedAndReported(read.error());
    draft = before;
    draft.unreadableDatabase = unreadable(*path, read.error());
    return PolicyLoad::kept;
  }
  // False on a first load, when no store is recorded yet. If the file's details could not be had,
  // store is empty and counts as another one.
  const bool anotherStore = policiesReadFrom_ && store != policiesReadFrom_;
  // Say that of the enabled A and B only A builds. On the same store, with no damage and after a
  // configuration change, A is taken, along with B's version in force if versionInForce gave one.
  // After a database change, from another store or with a damaged item, the whole earlier set
  // stays. With no store recorded there is nothing to fall back on, and the incomplete set is
  // taken.
  if (!read->missing.empty() && policiesReadFrom_ &&
      (anotherStore || !read->damaged.empty() || cause == Cause::clientItemDatabase)) {
    const auto fault =
        read->damaged.empty()
            ? fmt::format("enabled policies {} are not there with every item they reference",
                          fmt::join(read->missing, ", "))
            : fmt::format("the stored copies of client items {} are damaged",
                          fmt::join(read->damaged, ", "));
    const auto held =
        anotherStore ? fmt::format(", from {}", policiesReadFrom_->path.string()) : std::string();
    log_.error(
        "Client item database at path {} cannot be used yet: {}; keeping the applicable "
        "policies loaded before{}.",
        *path, fault, held);
    draft = before;
    draft.unreadableDatabase = fmt::format("The client item database {} cannot be used yet: {}",
                                           session->file().string(), fault);
    return PolicyLoad::kept;
  }
  takePolicies(draft, std::move(read->policies), log_);
  // Only a set that was taken gets its store and references recorded. With none, both are dropped,
  // so that the next incomplete read is not measured against a set that is gone.
  if (draft.hasPolicies()) {
    policiesReadFrom_ = store;
    referencesInForce_ = std::move(read->references);
  } else {
    forgetPoliciesInForce();
  }
  return PolicyLoad::read;
}

void QELCurrentConfig::forgetPoliciesInForce() {
  policiesReadFrom_.reset();
  referencesInForce_.clear();
}

// True means that groups were read and update should hand them to the keeper; clearing or keeping
// gives false. Unlike the policies, the groups are cleared when the file is missing. In reload
// that applies when no policy is enabled, as loadPolicies otherwise stops first.
bool QELCurrentConfig::loadGroups(PolicySnapshot& draft, const std::optional<std::string>& path,
                                  ClientItemDatabaseSession* session) {
  if (!session) {
    log_.error(
        "Client items db path is null, clearing provisioned user group resource "
        "contracts.");
    draft.provisionedUserGroupResourceContracts.clear();
    return false;
  }
  if (!session->fileExists()) {
    log_.error(
        "Client item database not found at path '{}', clearing provisioned user group "
        "resource contracts.",
        *path);
    draft.provisionedUserGroupResourceContracts.clear();
    return false;
  }
  auto groups = readGroups(*session);
  // The groups loaded before stay; the policies' line said why already.
  if (!groups && session->failureReported()) return false;
  if (!groups) {
    log_.error(
        "Client item database at path '{}' could not be read: {}; keeping the provisioned "
        "user group resource contracts loaded before.",
        *path, groups.error().description());
    if (!draft.unreadableDatabase) draft.unreadableDatabase = unreadable(*path, groups.error());
    return false;
  }
  // An empty result is a successful read too: the list becomes empty and the keeper is told.
  draft.provisionedUserGroupResourceContracts = std::move(*groups);
  if (draft.provisionedUserGroupResourceContracts.empty())
    log_.notice("No provisioned user group resource contracts were loaded.");
  else
    log_.notice("Loaded '{}' provisioned user group resource contracts.",
                draft.provisionedUserGroupResourceContracts.size());
  return true;
}

}  // namespace qel
