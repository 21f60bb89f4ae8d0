#include "enforcement/policy/records/FileHashCache.h"

#include <functional>

#include "platform/files/FileVersionHash.h"

namespace qel {

FileHashCache& FileHashCache::shared() {
  // Never destroyed: a decision still running at exit may look here.
  static auto* cache = new FileHashCache(4096, std::chrono::milliseconds(20));
  return *cache;
}

std::size_t FileHashCache::KeyHash::operator()(const Key& key) const {
  return platform::fileVersionHash({key.inode, key.device, static_cast<std::uint64_t>(key.size),
                                    static_cast<std::uint64_t>(key.changedSeconds),
                                    static_cast<std::uint64_t>(key.changedNanoseconds)});
}

FileHashCache::Key FileHashCache::keyOf(const struct stat& version) {
  return Key{static_cast<std::uint64_t>(version.st_dev),
             static_cast<std::uint64_t>(version.st_ino),
             static_cast<std::int64_t>(version.st_size),
             version.st_mtim.tv_sec,
             version.st_mtim.tv_nsec,
             version.st_ctim.tv_sec,
             version.st_ctim.tv_nsec};
}

bool FileHashCache::sameVersion(const struct stat& first, const struct stat& second) {
  return keyOf(first) == keyOf(second);
}

FileHashCache::Digests FileHashCache::find(const struct stat& version) const {
  std::lock_guard lock(mutex_);
  const auto found = digests_.find(keyOf(version));
  return found == digests_.end() ? Digests{} : found->second;
}

void FileHashCache::store(const struct stat& version, const Digests& digests) {
  if (digests.empty()) return;
  const auto changed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(version.st_ctim.tv_sec) +
          std::chrono::nanoseconds(version.st_ctim.tv_nsec)));
  if (std::chrono::system_clock::now() - changed < settle_) return;
  std::lock_guard lock(mutex_);
  const auto key = keyOf(version);
  if (!digests_.contains(key) && digests_.size() >= capacity_) digests_.clear();
  auto& kept = digests_[key];
  for (const auto& [id, digest] : digests) kept.insert_or_assign(id, digest);
}

std::size_t FileHashCache::size() const {
  std::lock_guard lock(mutex_);
  return digests_.size();
}

}  // namespace qel
