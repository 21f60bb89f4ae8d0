/*
 * Reads a fixed number of bytes from a descriptor, all or nothing, looping over partial reads and
 * rewinding to the starting offset when the file ends early.
 */
#include "base/config/util/FileRead.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/log/Logger.h"

namespace zv {
namespace {

const platform::Logger& fileReadLogger() {
  static const platform::Logger instance{"com.velmora.zv.common", "filehandle"};
  return instance;
}

std::optional<std::vector<std::uint8_t>> failed(int error) {
  fileReadLogger().debug("Error reading from file handle: {}", std::strerror(error));
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> readExactly(int fd, std::size_t count) {
  // Taken before the first read as the rewind target; a descriptor that cannot seek, such as a
  // pipe, is turned down here before a byte is consumed.
  const off_t start = ::lseek(fd, 0, SEEK_CUR);
  if (start < 0) return failed(errno);
  std::vector<std::uint8_t> bytes(count);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = ::read(fd, bytes.data() + done, count - done);
    // A signal came before any data, so the same read is simply tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failed(errno);
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  if (done == count) return bytes;
  if (::lseek(fd, start, SEEK_SET) < 0) return failed(errno);
  return std::nullopt;
}

}  // namespace zv
