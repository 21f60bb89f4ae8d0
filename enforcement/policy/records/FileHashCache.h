#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/files/FileVersion.h"

namespace qel {

// Digests already computed, by the file version they were read from: device, inode, size,
// modification and change time, as fstat gives them for the descriptor that was read. Any
// write, truncation, rename over the name or chmod gives the next read another version, so a
// changed file is never answered from here. A version changed less than `settle` ago is not
// kept: where change times are coarse, a rewrite within the same tick keeps the same times.
// Shared by every file record of the process (a program launched again is not hashed again);
// safe from any thread; emptied when full.
class FileHashCache {
 public:
  using Digests = std::map<std::string, std::string>;  // algorithm GUID to hex digest

  static FileHashCache& shared();

  FileHashCache(std::size_t capacity, std::chrono::nanoseconds settle)
      : capacity_(capacity), settle_(settle) {}
  FileHashCache(const FileHashCache&) = delete;
  FileHashCache& operator=(const FileHashCache&) = delete;

  // The digests kept for this version; empty when none.
  Digests find(const struct stat& version) const;
  // Adds digests of this version to those kept (unless it changed too recently).
  void store(const struct stat& version, const Digests& digests);
  // Whether two fstat results name the same version of a file.
  static bool sameVersion(const struct stat& first, const struct stat& second);
  std::size_t size() const;

 private:
  std::size_t capacity_;
  std::chrono::nanoseconds settle_;
  mutable std::mutex mutex_;
  std::unordered_map<platform::FileVersion, Digests, platform::FileVersion::Hash> digests_;
};

}  // namespace qel
