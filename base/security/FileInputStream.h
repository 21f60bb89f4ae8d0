#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "base/security/InputStream.h"
#include "platform/io/UniqueFd.h"

namespace zv {

// The bytes of one regular file, read through its own descriptor. Anything else at the path
// (a FIFO, a device, a folder) is refused when opening, without waiting on it.
class FileInputStream : public InputStream {
 public:
  static std::expected<std::unique_ptr<FileInputStream>, std::error_code> open(
      const std::filesystem::path& file);
  // The stream of a regular file the caller opened and checked itself.
  static std::unique_ptr<FileInputStream> adopt(platform::UniqueFd fd);
  ~FileInputStream() override;
  FileInputStream(const FileInputStream&) = delete;
  FileInputStream& operator=(const FileInputStream&) = delete;

  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buffer) override;
  // The size of the file when it is a regular file (a pipe or device has none).
  std::optional<std::uint64_t> regularFileSize() const;

 private:
  explicit FileInputStream(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace zv
