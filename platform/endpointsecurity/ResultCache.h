#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/endpointsecurity/Message.h"

namespace platform::es {

// Answers given with caching, by the file version they were about: device, inode and change
// time, so that any write, rename, chmod or chown of the file makes its next event ask again.
// Launch answers and open answers are kept apart. Safe to use from any thread.
class ResultCache {
 public:
  enum class Kind : std::uint8_t { Exec, Open };

  explicit ResultCache(std::size_t capacity) : capacity_(capacity) {}
  ResultCache(const ResultCache&) = delete;
  ResultCache& operator=(const ResultCache&) = delete;

  // For a launch the answer is 1 for allow and 0 for deny; for an open, the flags allowed.
  std::optional<std::uint32_t> find(Kind kind, const FileRecord& file) const;
  void store(Kind kind, const FileRecord& file, std::uint32_t answer);
  void clear();
  std::size_t size() const;

 private:
  struct Key {
    std::uint64_t device;
    std::uint64_t inode;
    std::int64_t changeSeconds;
    std::int64_t changeNanoseconds;
    Kind kind;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const;
  };
  static Key keyOf(Kind kind, const FileRecord& file);

  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_map<Key, std::uint32_t, KeyHash> answers_;
};

}  // namespace platform::es
