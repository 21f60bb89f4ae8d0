#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "enforcement/policy/records/MachHeaderWithOffset.h"
#include "platform/files/FileVersion.h"

namespace qel {

// What was read of a file's content (its digests, its headers, its download origins), by the
// file version it was read from: device, inode, size, modification and change time, as fstat
// gives them for the descriptor that was read. Any write, truncation, rename over the name,
// chmod or change of an extended attribute gives the next read another version, so a changed
// file is never answered from here. A version changed less than `settle` ago is not
// kept: where change times are coarse, a rewrite within the same tick keeps the same times.
// A write through a shared mapping changes no time until the mapping is written to anew, and
// tmpfs never stamps one: a digest is kept and reused only while versionHolds() (a file system
// that stamps writes through mappings, and no writer or writable mapping of the file now).
// Shared by every file record of the process (a program launched again is not hashed again);
// safe from any thread; emptied when full.
class FileHashCache {
 public:
  using Digests = std::map<std::string, std::string>;  // algorithm GUID to hex digest
  using Headers = std::vector<std::pair<std::string, MachHeaderWithOffset>>;  // by CPU name
  using Origins = std::optional<std::vector<std::string>>;  // nothing: the file has none

  static FileHashCache& shared();

  FileHashCache(std::size_t capacity, std::chrono::nanoseconds settle)
      : capacity_(capacity), settle_(settle) {}
  FileHashCache(const FileHashCache&) = delete;
  FileHashCache& operator=(const FileHashCache&) = delete;

  // Moves each of `wanted` kept for this version out of `wanted`, its digest into `into`.
  void takeKept(const struct stat& version, std::vector<std::string>& wanted, Digests& into) const;
  // Adds digests of this version to those kept (unless it changed too recently).
  void store(const struct stat& version, const Digests& digests);
  // The headers and origins kept for this version, and their keeping (the same way).
  std::optional<Headers> findHeaders(const struct stat& version) const;
  void storeHeaders(const struct stat& version, const Headers& headers);
  std::optional<Origins> findOrigins(const struct stat& version) const;
  void storeOrigins(const struct stat& version, const Origins& origins);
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
  struct Facts {
    Digests digests;
    std::optional<Headers> headers;
    std::optional<Origins> origins;
  };
  // The facts of a settled version to be added to, or nullptr (mutex_ held).
  Facts* keptFor(const struct stat& version);
  const Facts* foundFor(const struct stat& version) const;
  template <typename Value>
  std::optional<Value> findFact(const struct stat& version,
                                std::optional<Value> Facts::*fact) const;
  template <typename Value>
  void storeFact(const struct stat& version, std::optional<Value> Facts::*fact, const Value& value);

  mutable std::mutex mutex_;
  std::unordered_map<platform::FileVersion, Facts, platform::FileVersion::Hash> facts_;
};

}  // namespace qel
