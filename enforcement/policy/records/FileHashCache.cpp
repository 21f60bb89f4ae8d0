/*
 * Keeps digests, headers and origins of files in one map keyed by file version, behind one mutex.
 * Lookups go through foundFor and additions through keptFor, which turns away recently changed
 * versions and makes room; both rely on their callers holding the mutex. versionHolds stands
 * apart: it looks at an open descriptor, takes no lock, and is not called by the lookups or stores
 * here, so whoever keeps or reuses a digest has to ask it.
 */
#include "enforcement/policy/records/FileHashCache.h"

#include <sys/vfs.h>

#include "platform/files/FileTrust.h"

namespace qel {

FileHashCache& FileHashCache::shared() {
  // Never destroyed: a decision still running at exit may look here.
  static auto* cache = new FileHashCache(4096, std::chrono::milliseconds(20));
  return *cache;
}

bool FileHashCache::versionHolds(int fd) {
  // The file systems whose mapped writes go through the generic page-fault path, which stamps
  // the file's times on the first write to a page of each new writable mapping.
  constexpr long kStampingFileSystems[] = {
      0xEF53,      // ext2, ext3, ext4
      0x58465342,  // XFS
      0x9123683E,  // Btrfs
      0xF2F52010,  // F2FS
  };
  struct statfs volume {};
  // A file system that cannot be identified counts as one that does not stamp.
  if (::fstatfs(fd, &volume) != 0) return false;
  bool stamping = false;
  for (const auto type : kStampingFileSystems) stamping = stamping || volume.f_type == type;
  // Only a definite "no writers" passes: an unknown answer is not equal to false and so counts as
  // written.
  return stamping && platform::hasWriters(fd) == false;
}

bool FileHashCache::sameVersion(const struct stat& first, const struct stat& second) {
  return platform::FileVersion::of(first) == platform::FileVersion::of(second);
}

// The pointer leads into the map, so it is good only while mutex_ stays held; a later store may
// clear the map.
const FileHashCache::Facts* FileHashCache::foundFor(const struct stat& version) const {
  const auto found = facts_.find(platform::FileVersion::of(version));
  return found == facts_.end() ? nullptr : &found->second;
}

FileHashCache::Facts* FileHashCache::keptFor(const struct stat& version) {
  const auto key = platform::FileVersion::of(version);
  // Tested before the map is touched, so a version that is too fresh neither takes a slot nor
  // empties a full map.
  if (!key.settledFor(settle_)) return nullptr;
  // A full map is dropped whole, not entry by entry. Adding a fact to a version already present
  // clears nothing, even at 4096 of 4096.
  if (!facts_.contains(key) && facts_.size() >= capacity_) facts_.clear();
  return &facts_[key];
}

void FileHashCache::takeKept(const struct stat& version, std::vector<std::string>& wanted,
                             Digests& into) const {
  std::lock_guard lock(mutex_);
  const auto* found = foundFor(version);
  if (!found) return;
  // Ids without a kept digest stay in `wanted` for the caller to compute: of two ids with one
  // kept, one remains.
  std::erase_if(wanted, [&](const std::string& id) {
    const auto digest = found->digests.find(id);
    if (digest == found->digests.end()) return false;
    into.insert_or_assign(id, digest->second);
    return true;
  });
}

void FileHashCache::store(const struct stat& version, const Digests& digests) {
  // Without this, keptFor would make an empty entry and might clear a full map for it.
  if (digests.empty()) return;
  std::lock_guard lock(mutex_);
  if (auto* kept = keptFor(version))
    for (const auto& [id, digest] : digests) kept->digests.insert_or_assign(id, digest);
}

template <typename Value>
std::optional<Value> FileHashCache::findFact(const struct stat& version,
                                             std::optional<Value> Facts::*fact) const {
  std::lock_guard lock(mutex_);
  const auto* found = foundFor(version);
  return found ? found->*fact : std::nullopt;
}

template <typename Value>
void FileHashCache::storeFact(const struct stat& version, std::optional<Value> Facts::*fact,
                              const Value& value) {
  std::lock_guard lock(mutex_);
  if (auto* kept = keptFor(version)) kept->*fact = value;
}

std::optional<FileHashCache::Headers> FileHashCache::findHeaders(const struct stat& version) const {
  return findFact(version, &Facts::headers);
}

void FileHashCache::storeHeaders(const struct stat& version, const Headers& headers) {
  storeFact(version, &Facts::headers, headers);
}

// Two layers of nothing: an empty outer value means the origins were never kept for this version,
// an empty inner one that the file was read and has none.
std::optional<FileHashCache::Origins> FileHashCache::findOrigins(const struct stat& version) const {
  return findFact(version, &Facts::origins);
}

void FileHashCache::storeOrigins(const struct stat& version, const Origins& origins) {
  storeFact(version, &Facts::origins, origins);
}

std::size_t FileHashCache::size() const {
  std::lock_guard lock(mutex_);
  return facts_.size();
}

}  // namespace qel
