/*
 * Reads a file through a descriptor that the stream owns until its destructor closes it. Both ways
 * of making a stream end in adopt, so they share the same read-ahead advice.
 */
#include "base/security/FileInputStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files/RegularFile.h"

namespace zv {

std::expected<std::unique_ptr<FileInputStream>, std::error_code> FileInputStream::open(
    const std::filesystem::path& file) {
  auto opened = platform::openRegularFile(file);
  if (!opened) return std::unexpected(opened.error());
  return adopt(std::move(*opened));
}

std::unique_ptr<FileInputStream> FileInputStream::adopt(platform::UniqueFd fd) {
  // A length of 0 extends the advice to the end of the file; it only tunes caching, so its result
  // is not looked at.
  const int owned = fd.release();
  ::posix_fadvise(owned, 0, 0, POSIX_FADV_SEQUENTIAL);
  return std::unique_ptr<FileInputStream>(new FileInputStream(owned));
}

FileInputStream::~FileInputStream() { ::close(fd_); }

std::expected<std::size_t, std::error_code> FileInputStream::read(std::span<std::uint8_t> buffer) {
  // A read interrupted by a signal is tried again. A short count is handed on as it is, so callers
  // loop until they get 0.
  while (true) {
    const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
}

std::optional<std::uint64_t> FileInputStream::regularFileSize() const {
  struct stat status {};
  if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}

}  // namespace zv
