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
  if (::fstatfs(fd, &volume) != 0) return false;
  bool stamping = false;
  for (const auto type : kStampingFileSystems) stamping = stamping || volume.f_type == type;
  return stamping && platform::hasWriters(fd) == false;
}

bool FileHashCache::sameVersion(const struct stat& first, const struct stat& second) {
  return platform::FileVersion::of(first) == platform::FileVersion::of(second);
}

FileHashCache::Digests FileHashCache::find(const struct stat& version) const {
  std::lock_guard lock(mutex_);
  const auto found = digests_.find(platform::FileVersion::of(version));
  return found == digests_.end() ? Digests{} : found->second;
}

void FileHashCache::store(const struct stat& version, const Digests& digests) {
  if (digests.empty()) return;
  const auto key = platform::FileVersion::of(version);
  if (!key.settledFor(settle_)) return;
  std::lock_guard lock(mutex_);
  if (!digests_.contains(key) && digests_.size() >= capacity_) digests_.clear();
  auto& kept = digests_[key];
  for (const auto& [id, digest] : digests) kept.insert_or_assign(id, digest);
}

std::size_t FileHashCache::size() const {
  std::lock_guard lock(mutex_);
  return digests_.size();
}

}  // namespace qel
