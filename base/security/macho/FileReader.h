#pragma once

#include <filesystem>
#include <memory>

#include "base/security/macho/MachOReader.h"
#include "platform/io/UniqueFd.h"

namespace zv {

// A reader over one open, read-only file, shared by an image and the executable that holds it;
// the file is closed when the last holder lets go. Positions count from the start of the file.
class FileReader : public MachOReader {
 public:
  // Opens the file without blocking and only when it is a regular file, so a FIFO or device
  // where an executable is expected fails at once (fileError) instead of stalling the reader.
  static std::expected<std::shared_ptr<FileReader>, MachOError> open(
      const std::filesystem::path& file);
  // A reader over a descriptor the caller already opened (and hands over).
  explicit FileReader(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  std::expected<MachOBytes, MachOError> readBytes(std::optional<std::uint64_t> offset,
                                                  std::int64_t count, bool requireFull) override;
  std::expected<void, MachOError> seek(std::uint64_t offset) override;
  std::expected<std::uint64_t, MachOError> offset() override { return position_; }
  std::expected<std::uint64_t, MachOError> size() override;

  int descriptor() const { return fd_.get(); }

  std::expected<void, MachOError> readExactly(std::optional<std::uint64_t> offset,
                                              std::span<std::uint8_t> out,
                                              std::string_view name) override;

 private:
  // Reads into `out` from the position until it is full or the file ends; the count read.
  std::expected<std::size_t, MachOError> readAt(std::span<std::uint8_t> out);

  platform::UniqueFd fd_;
  std::uint64_t position_ = 0;
};

}  // namespace zv
