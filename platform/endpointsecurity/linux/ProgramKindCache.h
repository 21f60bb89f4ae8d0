#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <unordered_map>

#include "platform/endpointsecurity/linux/ElfInterpreter.h"
#include "platform/files/FileVersion.h"

namespace platform::es {

// What each version of a program is to a launch (the loader it names, whether it is one), so
// that a program launched again is not read again. Only a version read whole without changing,
// and settled for `settle` (a rewrite within one tick of coarse times keeps them), is kept; any
// write, rename over the name or chmod gives the next launch another version, read afresh.
// Safe from any thread; emptied when full.
class ProgramKindCache {
 public:
  ProgramKindCache(std::size_t capacity, std::chrono::nanoseconds settle)
      : capacity_(capacity), settle_(settle) {}
  ProgramKindCache(const ProgramKindCache&) = delete;
  ProgramKindCache& operator=(const ProgramKindCache&) = delete;

  // What the open program `fd` is; `version` is the file's version when its event was read.
  ProgramKind kindOf(int fd, const FileVersion& version);
  std::size_t size() const;

 private:
  std::size_t capacity_;
  std::chrono::nanoseconds settle_;
  mutable std::mutex mutex_;
  std::unordered_map<FileVersion, ProgramKind, FileVersion::Hash> kinds_;
};

}  // namespace platform::es
