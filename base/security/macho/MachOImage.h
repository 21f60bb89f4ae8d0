#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "base/security/MachHeader.h"
#include "base/security/macho/FileReader.h"
#include "base/security/macho/LoadCommand.h"

namespace zv {

// One image's header as it lies at an offset, without its load commands: enough for the
// readers that only name an executable's architecture and kind.
struct MachOImageHeader {
  MachHeader header;
  // The header's first 28 bytes in host order, the CPU type with its 64-bit ABI flag.
  macho::MachHeaderFields raw;
  bool isByteSwapped = false;
  bool is64Bit = false;
  // Where the load commands begin, relative to the image.
  std::uint64_t size() const {
    return is64Bit ? macho::MachHeader64::kSize : macho::MachHeader32::kSize;
  }

  // The header at `offset` (absolute). Fails with invalidSlice for another magic, and with
  // tooFewBytesForType naming the record when the bytes end inside it. With `wholeRecord`
  // unset only the 28 bytes both layouts share are needed (a 64-bit header's last word is
  // reserved).
  static std::expected<MachOImageHeader, MachOError> read(MachOReader& reader, std::uint64_t offset,
                                                          bool wholeRecord = true);
};

// One image of a file (the file itself, or one slice of a fat file), parsed with all its load
// commands. It is itself a reader whose positions are relative to where the image begins.
//
// The load commands must lie within the header's size of commands (itself capped), so a
// hostile count or size cannot make the walk hold more than those bytes describe; a command
// of 1 to 7 bytes fails the image, one of 0 bytes is empty and the next follows 8 bytes on.
class MachOImage : public MachOReader {
 public:
  // The largest area of load commands an image may declare.
  static constexpr std::uint32_t kMaxSizeOfCommands = 4 << 20;

  static std::expected<MachOImage, MachOError> parse(std::shared_ptr<FileReader> fileReader,
                                                     std::uint64_t imageOffset);

  const std::shared_ptr<FileReader>& fileReader() const { return fileReader_; }
  const MachHeader& header() const { return header_.header; }
  const MachOImageHeader& imageHeader() const { return header_; }
  const std::vector<AnyLoadCommand>& loadCommands() const { return loadCommands_; }
  std::uint64_t baseOffset() const { return baseOffset_; }
  bool isByteSwapped() const { return header_.isByteSwapped; }

  // The first command of a kind, or nullptr.
  template <typename Kind>
  const Kind* first() const {
    for (const auto& command : loadCommands_) {
      if (const auto* found = std::get_if<Kind>(&command)) return found;
    }
    return nullptr;
  }

  std::expected<MachOBytes, MachOError> readBytes(std::optional<std::uint64_t> offset,
                                                  std::int64_t count, bool requireFull) override;
  std::expected<void, MachOError> seek(std::uint64_t offset) override;
  std::expected<std::uint64_t, MachOError> offset() override;
  std::expected<std::uint64_t, MachOError> size() override;

  std::expected<void, MachOError> readExactly(std::optional<std::uint64_t> offset,
                                              std::span<std::uint8_t> out,
                                              std::string_view name) override;

 private:
  MachOImage(std::shared_ptr<FileReader> fileReader, MachOImageHeader header,
             std::uint64_t baseOffset)
      : fileReader_(std::move(fileReader)), header_(std::move(header)), baseOffset_(baseOffset) {}
  std::expected<std::optional<std::uint64_t>, MachOError> absolute(
      std::optional<std::uint64_t> offset) const;
  std::expected<void, MachOError> readLoadCommands();

  std::shared_ptr<FileReader> fileReader_;
  MachOImageHeader header_;
  std::vector<AnyLoadCommand> loadCommands_;
  std::uint64_t baseOffset_;
};

}  // namespace zv
