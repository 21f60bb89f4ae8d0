/*
 * Answers from a map keyed by file version and reads the program through its descriptor only on a
 * miss, so a repeated launch costs one lookup.
 */
#include "platform/endpointsecurity/linux/ProgramInterpreterCache.h"

#include <sys/stat.h>

#include "platform/endpointsecurity/linux/ElfInterpreter.h"

namespace platform::es {

std::optional<std::string> ProgramInterpreterCache::interpreterOf(int fd,
                                                                  const FileVersion& version) {
  {
    std::lock_guard lock(mutex_);
    if (const auto found = loaders_.find(version); found != loaders_.end()) return found->second;
  }
  // Read with the mutex released, so a slow disk holds up no other lookup. Two threads missing on
  // the same version both read it, and insert_or_assign lets the later result stand.
  auto loader = programInterpreterOfFile(fd);
  // Kept only when what was read is still the version the event named.
  struct stat after {};
  if (::fstat(fd, &after) != 0 || !(FileVersion::of(after) == version) ||
      !version.settledFor(settle_))
    return loader;
  std::lock_guard lock(mutex_);
  if (loaders_.size() >= capacity_) loaders_.clear();
  loaders_.insert_or_assign(version, loader);
  return loader;
}

std::size_t ProgramInterpreterCache::size() const {
  std::lock_guard lock(mutex_);
  return loaders_.size();
}

}  // namespace platform::es
