/*
 * Keeps answers in one map under one mutex; find and store build their key through keyOf, so both
 * agree on what counts as the same file version. Entries do not age: one stays until it is
 * overwritten, cleared or dropped by a full map.
 */
#include "platform/endpointsecurity/ResultCache.h"

#include <functional>

#include "platform/files/FileVersionHash.h"

namespace platform::es {

// Only picks the bucket: Key's equality decides a match, so colliding hashes cannot mix up two
// files' answers.
std::size_t ResultCache::KeyHash::operator()(const Key& key) const {
  return platform::fileVersionHash(
      {key.inode, key.device, static_cast<std::uint64_t>(key.changeSeconds),
       static_cast<std::uint64_t>(key.changeNanoseconds), static_cast<std::uint64_t>(key.kind)});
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
  // A full map is emptied whole, before the key is looked up: with capacity 2 and two entries,
  // storing a held key again leaves just that one.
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
