#include "enforcement/policy/records/FileHashCache.h"

namespace qel {

FileHashCache& FileHashCache::shared() {
  // Never destroyed: a decision still running at exit may look here.
  static auto* cache = new FileHashCache(4096, std::chrono::milliseconds(20));
  return *cache;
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
