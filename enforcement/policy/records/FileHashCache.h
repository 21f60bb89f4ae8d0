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
// A write through a shared mapping changes no time until the mapping is written to anew, and
// tmpfs never stamps one: a digest is kept and reused only while versionHolds() (a file system
// that stamps writes through mappings, and no writer or writable mapping of the file now).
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
  // Whether a digest of the open file's current version may be kept or reused: its file system
  // stamps every write in the version's times, through a mapping too (ext2/3/4, XFS, Btrfs,
  // F2FS; not tmpfs, overlays or network file systems), and no process has it open for writing
  // or mapped shared and writable (told by a read lease, platform::hasWriters; a file for which
  // that cannot be told counts as written).
  static bool versionHolds(int fd);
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
