/*
 * Answers filters' questions about files, accounts, preferences and time, remembering answers in
 * the cache of the innermost Scope open on the thread. Opening a Scope points the thread-local
 * currentCache at a fresh Cache, and closing it puts the former one back; without a Scope, lookups
 * run anew on each call. The helpers cached and cachedOfFile store whatever a lookup returns,
 * failures included, but nothing when it throws. That matters during a launch decision, where a
 * failed ownership or digest lookup leaves through them as a DecisionRefusal. Preferences are not
 * cached and are read on each call.
 */
#include "enforcement/policy/filters/FilterFacts.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "base/contracts/model/ContractValues.h"
#include "enforcement/policy/config/QELCurrentConfig.h"
#include "enforcement/policy/filters/PathExistenceMemo.h"
#include "enforcement/policy/helpers/QELHelperMethods.h"
#include "enforcement/policy/records/DecisionRefusal.h"
#include "enforcement/policy/records/LaunchFacts.h"
#include "enforcement/policy/records/QELFileInfo.h"
#include "enforcement/policy/records/QELUserInfo.h"
#include "platform/directory/Directory.h"
#include "platform/root/SystemRoot.h"

namespace qel {

namespace {

// A fact of one file record; the record is kept alive with it so that its address, the key,
// cannot be taken by another record while the scope lasts.
template <typename Value>
struct OfFile {
  std::shared_ptr<QELFileInfo> file;
  Value value;
};
template <typename Value>
using PerFile = std::map<const QELFileInfo*, OfFile<Value>>;

using Sha1 = std::shared_ptr<const std::optional<std::string>>;
using InventoryHashes = std::shared_ptr<const std::optional<std::vector<std::string>>>;
using Origins = std::shared_ptr<const std::optional<std::vector<std::string>>>;

}  // namespace

// Filters reach this through the thread-local pointer, so its maps carry no lock. Missing values
// are stored as empty optionals or error results, which lets a failed lookup be remembered like a
// successful one.
struct FilterFacts::Scope::Cache {
  std::shared_ptr<const PolicySnapshot> snapshot;
  std::map<uid_t, std::optional<std::string>> names;
  std::map<std::pair<uid_t, gid_t>, bool> memberships;
  std::map<std::pair<std::string, std::string>, std::expected<bool, std::string>> namedGroups;
  std::optional<std::tm> localNow;
  PathExistenceMemo existing;
  std::set<const void*> unchangedWitnesses;
  PerFile<std::optional<FileOwnership>> ownerships;
  PerFile<Sha1> sha1s;
  PerFile<InventoryHashes> inventoryHashes;
  PerFile<Origins> origins;
  PerFile<std::set<std::string, std::less<>>> notes;
};

namespace {

// Null while no scope is open on this thread. It does not own the cache, and work handed to
// another thread does not see it.
thread_local FilterFacts::Scope::Cache* currentCache = nullptr;

// Guards testClock(), since now() may be called from several threads. Both are function statics,
// so they are built on first use whatever the order of static initialisation.
std::mutex& clockMutex() {
  static std::mutex mutex;
  return mutex;
}
FilterFacts::Clock& testClock() {
  static FilterFacts::Clock clock;
  return clock;
}

// Scans the node's shared list for an exact, case-sensitive name and copies the first hit. A list
// that could not be had and a name not in it both come back as nullopt, so callers cannot tell
// them apart.
std::optional<platform::DirectoryRecord> recordNamed(platform::DirectoryNode& node,
                                                     std::string_view type,
                                                     const std::string& name) {
  const auto records = node.sharedRecords(type);
  if (!records) return std::nullopt;
  for (const auto& record : **records)
    if (record.name == name) return record;
  return std::nullopt;
}

// An absent attribute and one with an empty value list both give an empty string, so a caller
// comparing two results must rule out empty first.
std::string firstValue(const platform::DirectoryRecord& record, std::string_view attribute) {
  const auto found = record.attributes.find(attribute);
  return found == record.attributes.end() || found->second.empty() ? std::string()
                                                                   : found->second.front();
}

// Tests the primary group first, then the group's own member list. A missing node or user is an
// error, while a group that is not found is a plain false.
std::expected<bool, std::string> lookUpMembership(const std::string& userName,
                                                  const std::string& groupName) {
  auto node = platform::directoryService().openNode(platform::kLocalDefaultNode);
  if (!node)
    return std::unexpected("Error getting Local Default Node - '" + node.error().description +
                           "'.");
  const auto user = recordNamed(**node, platform::kRecordTypeUsers, userName);
  if (!user) return std::unexpected("Error getting user record for '" + userName + "'.");
  const auto group = recordNamed(**node, platform::kRecordTypeGroups, groupName);
  if (!group) return false;
  const auto primary = firstValue(*user, platform::kAttributePrimaryGroupID);
  // The ids are compared as text: a user whose primary group id is "20" belongs to the group whose
  // id is "20". Without the empty check, two records both lacking the attribute would count as a
  // match.
  if (!primary.empty() && primary == firstValue(*group, platform::kAttributePrimaryGroupID))
    return true;
  const auto members = group->attributes.find(platform::kAttributeGroupMembership);
  return members != group->attributes.end() &&
         std::find(members->second.begin(), members->second.end(), userName) !=
             members->second.end();
}

// Whatever the scope of the thread remembered, or the lookup made (and remembered).
template <typename Map, typename Key, typename Lookup>
auto cached(Map FilterFacts::Scope::Cache::*map, const Key& key, Lookup lookup) {
  // The result is returned by value, so callers hold no reference into a cache that ends with its
  // scope.
  if (currentCache == nullptr) return lookup();
  auto& entries = currentCache->*map;
  if (const auto found = entries.find(key); found != entries.end()) return found->second;
  // The lookup runs before anything is inserted, so one that throws leaves no entry and the next
  // call tries again.
  return entries.emplace(key, lookup()).first->second;
}

// Within a launch's decision a fact of a file that cannot be had refuses the launch: filters
// would count it as no match, and either sense of a filter may then let the launch through
// (anyone who can make the service run out of descriptors could bring that about). Elsewhere
// the filters answer as they always have.
void refuseLaunchWithout(std::string_view what, const std::string& why) {
  // Outside a launch decision this returns normally, so each caller must still supply its own
  // fallback. The text reads like "its owner could not be read (Permission denied)".
  if (LaunchFacts::current() != nullptr) throw DecisionRefusal(fmt::format("{} ({})", what, why));
}

// The same for a fact of a file record.
template <typename Value, typename Lookup>
Value cachedOfFile(PerFile<Value> FilterFacts::Scope::Cache::*map,
                   const std::shared_ptr<QELFileInfo>& file, Lookup lookup) {
  // Entries are keyed by the record's address, not its path: two records for one path are looked
  // up separately.
  if (currentCache == nullptr) return lookup();
  auto& entries = currentCache->*map;
  if (const auto found = entries.find(file.get()); found != entries.end())
    return found->second.value;
  // Storing the shared pointer beside the value is what keeps the key valid. A DecisionRefusal
  // from the lookup escapes before the entry is made.
  return entries.emplace(file.get(), OfFile<Value>{file, lookup()}).first->second.value;
}

}  // namespace

FilterFacts::Scope::Scope(std::shared_ptr<const PolicySnapshot> snapshot)
    : previous_(currentCache), cache_(std::make_unique<Cache>()) {
  // A nested scope starts empty and hides the outer one's answers until it closes. Scopes must
  // therefore close in reverse order of opening, on the thread that opened them.
  cache_->snapshot = std::move(snapshot);
  currentCache = cache_.get();
}

// Runs before cache_ is destroyed, so currentCache never points at a freed cache. It is defined
// here because the unique_ptr needs the complete Cache type to delete it.
FilterFacts::Scope::~Scope() { currentCache = previous_; }

std::shared_ptr<const PolicySnapshot> FilterFacts::snapshot() {
  // A scope opened without a snapshot falls through to the shared configuration, whose current
  // snapshot is then asked for on each call.
  if (currentCache != nullptr && currentCache->snapshot) return currentCache->snapshot;
  return QELCurrentConfig::sharedConfig().snapshot();
}

std::vector<std::string> FilterFacts::inventoryHashAlgorithmIds() {
  // Returned as a copy, because the snapshot pointer obtained here is released when the function
  // returns.
  return snapshot()->values.inventoryHashAlgorithmIds;
}

std::chrono::system_clock::time_point FilterFacts::now() {
  // The lock is held while the test clock runs, so that clock must not call now() or
  // setClockForTesting() itself.
  std::lock_guard lock(clockMutex());
  return testClock() ? testClock()() : std::chrono::system_clock::now();
}

std::tm FilterFacts::localNow() {
  const auto lookup = [] {
    const std::time_t now = std::chrono::system_clock::to_time_t(FilterFacts::now());
    std::tm local{};
    ::localtime_r(&now, &local);
    return local;
  };
  if (currentCache == nullptr) return lookup();
  // Fixed at the first request, so time filters in one evaluation agree even if it runs across
  // midnight.
  if (!currentCache->localNow) currentCache->localNow = lookup();
  return *currentCache->localNow;
}

void FilterFacts::setClockForTesting(Clock clock) {
  std::lock_guard lock(clockMutex());
  testClock() = std::move(clock);
}

std::optional<FilterFacts::FileOwnership> FilterFacts::ownershipOf(
    const std::shared_ptr<QELFileInfo>& file) {
  // Through the record's own file (a launch's, the one the kernel runs): its path may name
  // another by now.
  return cachedOfFile(&Scope::Cache::ownerships, file, [&]() -> std::optional<FileOwnership> {
    const auto status = file->currentStatus();
    if (!status) {
      refuseLaunchWithout("its owner could not be read", std::strerror(errno));
      return std::nullopt;
    }
    // Owner and group come from one status read, so the pair belongs to the same moment.
    return FileOwnership{status->st_uid, status->st_gid};
  });
}

bool FilterFacts::witnessesUnchanged(const void* holder) {
  // The holder is only an address here and is not kept alive, so it must outlive the scope for the
  // answer to stay about the same object.
  return currentCache != nullptr && currentCache->unchangedWitnesses.contains(holder);
}

void FilterFacts::noteWitnessesUnchanged(const void* holder) {
  if (currentCache != nullptr) currentCache->unchangedWitnesses.insert(holder);
}

bool FilterFacts::pathExists(const std::string& path) {
  if (currentCache != nullptr) return currentCache->existing.exists(path);
  struct stat status {};
  // Any stat failure counts as absent, including a link whose target is missing or a folder that
  // may not be searched.
  return ::stat(path.c_str(), &status) == 0;
}

std::shared_ptr<const std::optional<std::string>> FilterFacts::sha1Base64Of(
    const std::shared_ptr<QELFileInfo>& file) {
  return cachedOfFile(&Scope::Cache::sha1s, file, [&] {
    // The inventory's digests come in the same read: other filters and the launch's records
    // ask for them next.
    auto algorithms = inventoryHashAlgorithmIds();
    // SHA-1 goes last so that algorithms.back() names it in the callback below, whatever the
    // inventory list holds.
    algorithms.emplace_back(QELFileInfo::kSHA1);
    std::optional<std::string> sha1;
    const auto made = file->withHashes(algorithms, [&](const QELFileInfo::Digests& hashes) {
      if (const auto found = hashes.find(algorithms.back()); found != hashes.end())
        sha1 = QELHelperMethods::base64LineFromHex(found->second);
    });
    // Only a failed read refuses the launch; a successful one without a SHA-1 entry just leaves
    // the result empty.
    if (!made) refuseLaunchWithout("its digest could not be made", made.error());
    return std::make_shared<const std::optional<std::string>>(std::move(sha1));
  });
}

std::shared_ptr<const std::optional<std::vector<std::string>>> FilterFacts::inventoryHashesBase64Of(
    const std::shared_ptr<QELFileInfo>& file) {
  return cachedOfFile(&Scope::Cache::inventoryHashes, file, [&] {
    std::optional<std::vector<std::string>> encoded;
    // The temporary snapshot pointer lives until this whole statement ends, which keeps the
    // algorithm list valid during the call.
    const auto made = file->withHashes(
        snapshot()->values.inventoryHashAlgorithmIds, [&](const QELFileInfo::Digests& hashes) {
          // Creating the list inside the callback keeps two cases apart: no digests asked for
          // gives an empty list, an unreadable file gives no list.
          encoded.emplace();
          encoded->reserve(hashes.size());
          for (const auto& [algorithm, hex] : hashes)
            encoded->push_back(QELHelperMethods::base64LineFromHex(hex));
        });
    if (!made) refuseLaunchWithout("its digests could not be made", made.error());
    return std::make_shared<const std::optional<std::vector<std::string>>>(std::move(encoded));
  });
}

std::shared_ptr<const std::optional<std::vector<std::string>>> FilterFacts::lowercaseOriginsOf(
    const std::shared_ptr<QELFileInfo>& file) {
  // Unlike the digests, missing origins do not refuse a launch; the empty answer is cached and
  // returned.
  return cachedOfFile(&Scope::Cache::origins, file, [&] {
    auto origins = file->metadataItemWhereFroms();
    if (origins)
      for (auto& origin : *origins) origin = zv::unicodeLowercase(origin);
    return std::make_shared<const std::optional<std::vector<std::string>>>(std::move(origins));
  });
}

bool FilterFacts::isFirstNote(const std::shared_ptr<QELFileInfo>& file, std::string_view note) {
  if (currentCache == nullptr) return true;
  // The first note about a file creates its set, and later notes with other texts join it. Asking
  // also records the note, so a caller that gets true is expected to write the line.
  auto& taken = currentCache->notes
                    .try_emplace(file.get(), OfFile<std::set<std::string, std::less<>>>{file, {}})
                    .first->second.value;
  if (taken.contains(note)) return false;
  taken.emplace(note);
  return true;
}

std::optional<std::string> FilterFacts::userNameForUid(uid_t uid) {
  // A uid without a name is remembered too, so it is not looked up again in this scope.
  return cached(&Scope::Cache::names, uid, [&] { return QELUserInfo::getUserNameForUid(uid); });
}

bool FilterFacts::isUidMemberOfGroupId(uid_t uid, gid_t gid) {
  return cached(&Scope::Cache::memberships, std::pair(uid, gid),
                [&] { return QELUserInfo::isUIDMemberOfGroupId(uid, gid); });
}

std::expected<bool, std::string> FilterFacts::isUserMemberOfGroupNamed(
    const std::string& userName, const std::string& groupName) {
  // Error texts are cached like answers, so a directory failure is reported alike to each filter
  // asking about the same pair.
  return cached(&Scope::Cache::namedGroups, std::pair(userName, groupName),
                [&] { return lookUpMembership(userName, groupName); });
}

std::optional<platform::PlistValue> FilterFacts::userPreferences(const std::string& userName,
                                                                 std::string_view fileName) {
  // The name becomes one path component. An empty name or "." would lead to
  // /Users/Library/Preferences and ".." to /Library/Preferences, while a slash could lead anywhere
  // below or above.
  if (userName.empty() || userName == "." || userName == ".." ||
      userName.find('/') != std::string::npos)
    return std::nullopt;
  const auto file = platform::SystemRoot::resolve("/Users/" + userName + "/Library/Preferences/" +
                                                  std::string(fileName));
  // The limit is 1 << 20, which is 1,048,576 bytes.
  auto value = platform::readPropertyListFile(file, 1 << 20);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace qel
