#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/io/UniqueFd.h"

namespace platform {

// Writes all of `text` to `fd`, however many writes that takes.
std::expected<void, std::error_code> writeAll(int fd, std::string_view text);

// A file without a name, for text too large to hold in memory while it is built: made in a
// folder (0600, on the file system the text is to end up on) and gone with its descriptor, so a
// process killed while it writes leaves nothing behind. Appends are gathered in a small buffer.
class ScratchFile {
 public:
  static std::expected<ScratchFile, std::error_code> make(const std::filesystem::path& folder);

  ScratchFile(ScratchFile&&) = default;
  ScratchFile& operator=(ScratchFile&&) = default;
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  std::expected<void, std::error_code> append(std::string_view text);
  // Everything appended, written to `to` from its first byte; the file keeps it.
  std::expected<void, std::error_code> copyTo(int to);
  // Bytes appended so far.
  std::uintmax_t size() const { return written_ + buffer_.size(); }

 private:
  static constexpr std::size_t kBufferBytes = 64 * 1024;

  explicit ScratchFile(UniqueFd fd) : fd_(std::move(fd)) {}
  std::expected<void, std::error_code> flush();

  UniqueFd fd_;
  std::string buffer_;
  std::uintmax_t written_ = 0;
};

}  // namespace platform
