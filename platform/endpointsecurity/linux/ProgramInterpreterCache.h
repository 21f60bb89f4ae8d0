#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/files/FileVersion.h"

namespace platform::es {

// The program loader (PT_INTERP) each version of a program names, so that a program launched
// again is not read again before its answer. Only a version read whole without changing, and
// settled for `settle` (a rewrite within one tick of coarse times keeps them), is kept; any
// write, rename over the name or chmod gives the next launch another version, read afresh.
// Safe from any thread; emptied when full.
class ProgramInterpreterCache {
 public:
  ProgramInterpreterCache(std::size_t capacity, std::chrono::nanoseconds settle)
      : capacity_(capacity), settle_(settle) {}
  ProgramInterpreterCache(const ProgramInterpreterCache&) = delete;
  ProgramInterpreterCache& operator=(const ProgramInterpreterCache&) = delete;

  // The loader the open program `fd` names (nothing for none); `version` is the file's version
  // when its event was read.
  std::optional<std::string> interpreterOf(int fd, const FileVersion& version);
  std::size_t size() const;

 private:
  std::size_t capacity_;
  std::chrono::nanoseconds settle_;
  mutable std::mutex mutex_;
  std::unordered_map<FileVersion, std::optional<std::string>, FileVersion::Hash> loaders_;
};

}  // namespace platform::es
