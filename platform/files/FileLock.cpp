/*
 * Takes an exclusive flock on a file, created if absent, and hands the open descriptor to the
 * FileLock that holds it.
 */
#include "platform/files/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace platform {

std::expected<FileLock, std::error_code> FileLock::take(const std::filesystem::path& file,
                                                        Wait wait) {
  UniqueFd descriptor(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!descriptor) return std::unexpected(std::error_code(errno, std::generic_category()));
  const int operation = wait == Wait::yes ? LOCK_EX : LOCK_EX | LOCK_NB;
  // Only an interrupted call is retried; without waiting, a lock held elsewhere comes back as an
  // error at once.
  while (::flock(descriptor.get(), operation) != 0)
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::generic_category()));
  return FileLock(std::move(descriptor));
}

}  // namespace platform
