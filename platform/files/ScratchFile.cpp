/*
 * Buffers text into a temporary file that has no name, so its space is freed once the last
 * descriptor closes. append gathers small pieces in buffer_, flush moves them to the file and adds
 * them to written_, and copyTo flushes before it reads the file back from the start.
 */
#include "platform/files/ScratchFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace platform {
namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

}  // namespace

std::expected<void, std::error_code> writeAll(int fd, std::string_view text) {
  // A write may take only part of the text: if 3 of 10 bytes go out, the next round sends the
  // other 7.
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return std::unexpected(lastError());
    // Treated as an error, since retrying a write that makes no progress could loop forever.
    if (written == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<ScratchFile, std::error_code> ScratchFile::make(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  // Kernels that do not know O_TMPFILE see an attempt to open a folder for writing and answer
  // EISDIR.
  if (!fd && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a named one, unlinked at once.
    std::string name = (folder / ".scratch-XXXXXX").string();
    // mkostemp fills in the X characters in place, so afterwards name holds the real name that
    // unlink needs.
    fd.reset(::mkostemp(name.data(), O_CLOEXEC));
    if (fd && ::unlink(name.c_str()) != 0) return std::unexpected(lastError());
  }
  if (!fd) return std::unexpected(lastError());
  ScratchFile file(std::move(fd));
  file.buffer_.reserve(kBufferBytes);
  return file;
}

std::expected<void, std::error_code> ScratchFile::flush() {
  if (auto written = writeAll(fd_.get(), buffer_); !written) return written;
  written_ += buffer_.size();
  buffer_.clear();
  return {};
}

std::expected<void, std::error_code> ScratchFile::append(std::string_view text) {
  // Flushing first keeps the order of the text when the new piece goes straight to the file, and
  // keeps buffer_ within kBufferBytes.
  if (buffer_.size() + text.size() > kBufferBytes)
    if (auto flushed = flush(); !flushed) return flushed;
  // A piece as large as the buffer gains nothing from being copied into it.
  if (text.size() >= kBufferBytes) {
    if (auto written = writeAll(fd_.get(), text); !written) return written;
    written_ += text.size();
    return {};
  }
  buffer_.append(text);
  return {};
}

std::expected<void, std::error_code> ScratchFile::copyTo(int to) {
  if (auto flushed = flush(); !flushed) return flushed;
  std::array<char, 64 * 1024> chunk;
  // pread takes its own offset and leaves the file position at the end, so text can still be
  // appended after a copy and each copy starts at the first byte.
  for (off_t offset = 0;;) {
    const ssize_t got = ::pread(fd_.get(), chunk.data(), chunk.size(), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(lastError());
    if (got == 0) return {};
    if (auto written = writeAll(to, {chunk.data(), static_cast<std::size_t>(got)}); !written)
      return written;
    offset += got;
  }
}

}  // namespace platform
