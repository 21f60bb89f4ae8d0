/*
 * Looks a program's kind up by file version, and reads the open file only when that version is not
 * in the map.
 */
#include "platform/endpointsecurity/linux/ProgramKindCache.h"

#include <sys/stat.h>

namespace platform::es {

ProgramKind ProgramKindCache::kindOf(int fd, const FileVersion& version) {
  {
    std::lock_guard lock(mutex_);
    if (const auto found = kinds_.find(version); found != kinds_.end()) return found->second;
  }
  auto kind = programKindOfFile(fd);
  // Kept only when what was read is still the version the event named.
  struct stat after {};
  if (::fstat(fd, &after) != 0 || !(FileVersion::of(after) == version) ||
      !version.settledFor(settle_))
    return kind;
  std::lock_guard lock(mutex_);
  // No order of use is kept, so a full map is emptied whole; programs launched again are simply
  // read once more.
  if (kinds_.size() >= capacity_) kinds_.clear();
  kinds_.insert_or_assign(version, kind);
  return kind;
}

std::size_t ProgramKindCache::size() const {
  std::lock_guard lock(mutex_);
  return kinds_.size();
}

}  // namespace platform::es
