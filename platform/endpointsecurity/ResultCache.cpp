#include "platform/endpointsecurity/ResultCache.h"

#include <functional>

namespace platform::es {

std::size_t ResultCache::KeyHash::operator()(const Key& key) const {
  std::size_t hash = std::hash<std::uint64_t>{}(key.inode);
  const auto mix = [&hash](std::uint64_t value) {
    hash ^= std::hash<std::uint64_t>{}(value) + 0x9e3779b97f4a7c15ull + (hash << 6) + (hash >> 2);
  };
  mix(key.device);
  mix(static_cast<std::uint64_t>(key.changeSeconds));
  mix(static_cast<std::uint64_t>(key.changeNanoseconds));
  mix(static_cast<std::uint64_t>(key.kind));
  return hash;
}

ResultCache::Key ResultCache::keyOf(Kind kind, const FileRecord& file) {
  return Key{file.device, file.inode, file.changeSeconds, file.changeNanoseconds, kind};
}

std::optional<std::uint32_t> ResultCache::find(Kind kind, const FileRecord& file) const {
  std::lock_guard lock(mutex_);
  if (answers_.empty()) return std::nullopt;
  const auto found = answers_.find(keyOf(kind, file));
  if (found == answers_.end()) return std::nullopt;
  return found->second;
}

void ResultCache::store(Kind kind, const FileRecord& file, std::uint32_t answer) {
  std::lock_guard lock(mutex_);
  if (answers_.size() >= capacity_) answers_.clear();
  answers_[keyOf(kind, file)] = answer;
}

void ResultCache::clear() {
  std::lock_guard lock(mutex_);
  answers_.clear();
}

std::size_t ResultCache::size() const {
  std::lock_guard lock(mutex_);
  return answers_.size();
}

}  // namespace platform::es
