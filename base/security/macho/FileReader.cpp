/*
 * Reads a file through its descriptor with positioned reads, keeping the position in the object
 * rather than in the kernel. Both public read methods seek if given an offset, let readAt() fill
 * the buffer, and then advance the position by the count it returns. System call failures come
 * back as fileError with the errno value.
 */
#include "base/security/macho/FileReader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "platform/files/RegularFile.h"

namespace zv {

std::expected<std::shared_ptr<FileReader>, MachOError> FileReader::open(
    const std::filesystem::path& file) {
  auto fd = platform::openRegularFile(file);
  if (!fd) {
    // A name that is no regular file reads as "invalid argument" to callers that show errno.
    const int error = fd.error() == platform::notRegularFileError() ? EINVAL : fd.error().value();
    return std::unexpected(MachOError::fileError(error));
  }
  return std::make_shared<FileReader>(std::move(*fd));
}

std::expected<std::uint64_t, MachOError> FileReader::size() {
  struct stat info {};
  if (::fstat(fd_.get(), &info) != 0) return std::unexpected(MachOError::fileError(errno));
  return static_cast<std::uint64_t>(info.st_size);
}

std::expected<void, MachOError> FileReader::seek(std::uint64_t offset) {
  // pread takes a signed off_t, so a larger offset could not be passed on; the old position is
  // kept on failure.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return std::unexpected(MachOError::offsetOutOfRange(offset));
  position_ = offset;
  return {};
}

// Leaves position_ alone; the callers advance it. pread may deliver less than asked: if 100 bytes
// are wanted and 60 arrive, the next round asks for 40 at position + 60. A signal's interruption
// is retried, and the end of the file ends the loop with a short count.
std::expected<std::size_t, MachOError> FileReader::readAt(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::uint64_t at = position_ + done;
    if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) break;
    const ssize_t got =
        ::pread(fd_.get(), out.data() + done, out.size() - done, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(MachOError::fileError(errno));
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

std::expected<void, MachOError> FileReader::readExactly(std::optional<std::uint64_t> offset,
                                                        std::span<std::uint8_t> out,
                                                        std::string_view name) {
  if (offset) {
    if (auto moved = seek(*offset); !moved) return moved;
  }
  const std::uint64_t start = position_;
  auto got = readAt(out);
  if (!got) return std::unexpected(got.error());
  // The position moves past whatever was read, even when the read then fails as too short.
  position_ += *got;
  if (*got < out.size())
    return std::unexpected(MachOError::tooFewBytesForType(std::string(name), start));
  return {};
}

std::expected<MachOBytes, MachOError> FileReader::readBytes(std::optional<std::uint64_t> offset,
                                                            std::int64_t count, bool requireFull) {
  // An empty request returns before the seek, so a given offset has no effect then.
  if (count < 1) return MachOBytes{};
  if (offset) {
    if (auto moved = seek(*offset); !moved) return std::unexpected(moved.error());
  }
  const std::uint64_t start = position_;
  auto fileSize = size();
  if (!fileSize) return std::unexpected(fileSize.error());
  // Never more than the file holds past the position, whatever the count says.
  const std::uint64_t left = *fileSize > start ? *fileSize - start : 0;
  // Bounding the count by the file's size also bounds the allocation below, so a huge count costs
  // no memory.
  const std::uint64_t wanted = std::min<std::uint64_t>(static_cast<std::uint64_t>(count), left);
  if (requireFull && wanted < static_cast<std::uint64_t>(count))
    return std::unexpected(MachOError::tooFewBytesForRequest(count, start));
  MachOBytes bytes(static_cast<std::size_t>(wanted));
  auto got = readAt(bytes);
  if (!got) return std::unexpected(got.error());
  // The file can shrink between the size query and the read, so the buffer is cut to what arrived
  // and the full-read demand is tested again.
  bytes.resize(*got);
  position_ += *got;
  if (requireFull && *got < static_cast<std::uint64_t>(count))
    return std::unexpected(MachOError::tooFewBytesForRequest(count, start));
  return bytes;
}

}  // namespace zv
