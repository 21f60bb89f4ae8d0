#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "platform/files/FileVersionHash.h"

namespace platform {

// What tells one content of a file from another, as stat gives it: device, inode, size,
// modification and change time. A write, truncation, chmod, chown or rename over the name gives
// the file another version. Where change times are coarse, a rewrite within the same tick keeps
// the same times: a cache keyed by it keeps only versions that have settled (see settledFor).
struct FileVersion {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedSeconds = 0;
  std::int64_t modifiedNanoseconds = 0;
  std::int64_t changedSeconds = 0;
  std::int64_t changedNanoseconds = 0;

  static FileVersion of(const struct stat& status) {
    return FileVersion{static_cast<std::uint64_t>(status.st_dev),
                       static_cast<std::uint64_t>(status.st_ino),
                       static_cast<std::int64_t>(status.st_size),
                       status.st_mtim.tv_sec,
                       status.st_mtim.tv_nsec,
                       status.st_ctim.tv_sec,
                       status.st_ctim.tv_nsec};
  }

  // Whether the latest of both times lies at least `age` before `now`.
  bool settledFor(std::chrono::nanoseconds age, std::chrono::system_clock::time_point now =
                                                    std::chrono::system_clock::now()) const {
    const auto latest = std::max(
        std::chrono::seconds(modifiedSeconds) + std::chrono::nanoseconds(modifiedNanoseconds),
        std::chrono::seconds(changedSeconds) + std::chrono::nanoseconds(changedNanoseconds));
    return now.time_since_epoch() - latest >= age;
  }

  bool operator==(const FileVersion&) const = default;

  struct Hash {
    std::size_t operator()(const FileVersion& version) const {
      return fileVersionHash({version.inode, version.device,
                              static_cast<std::uint64_t>(version.size),
                              static_cast<std::uint64_t>(version.changedSeconds),
                              static_cast<std::uint64_t>(version.changedNanoseconds)});
    }
  };
};

}  // namespace platform
