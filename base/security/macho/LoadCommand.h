#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/security/macho/MachOReader.h"

namespace zv {

// One load command of an image: its whole bytes as read from the file (the 8-byte head
// included), its number in host order, and its image's byte order.
class LoadCommand {
 public:
  LoadCommand(MachOBytes data, std::uint32_t command, bool isByteSwapped)
      : data_(std::move(data)), command_(command), isByteSwapped_(isByteSwapped) {}

  const MachOBytes& data() const { return data_; }
  std::uint32_t command() const { return command_; }
  bool isByteSwapped() const { return isByteSwapped_; }

 private:
  MachOBytes data_;
  std::uint32_t command_;
  bool isByteSwapped_;
};

// A 64-bit segment (command 0x19) with its sections.
class Segment64Command : public LoadCommand {
 public:
  // Nothing for another command; fails when the command is too short for a segment. Sections
  // that the command's bytes cannot hold end the list with a debug line.
  static std::expected<std::optional<Segment64Command>, MachOError> from(
      const LoadCommand& command);

  const macho::SegmentCommand64& wrapped() const { return wrapped_; }
  const std::vector<macho::Section64>& sections() const { return sections_; }
  std::string segmentName() const { return macho::nameText(wrapped_.segname); }
  // The first section of that name, or nullptr.
  const macho::Section64* section(std::string_view name) const;

 private:
  Segment64Command(const LoadCommand& command, macho::SegmentCommand64 wrapped)
      : LoadCommand(command), wrapped_(wrapped) {}
  macho::SegmentCommand64 wrapped_;
  std::vector<macho::Section64> sections_;
};

// The code-signature command (0x1D): where the image's signature area lies.
class CodeSignatureCommand : public LoadCommand {
 public:
  static std::optional<CodeSignatureCommand> from(const LoadCommand& command);

  // The two data words at bytes 8 and 12 of the command, never from beyond its bytes: a
  // command shorter than 16 bytes fails with tooFewBytesForType.
  std::expected<std::uint32_t, MachOError> dataOffset() const { return word(8); }
  std::expected<std::uint32_t, MachOError> dataSize() const { return word(12); }

  // The signature area through a reader (relative to the image when given the image), read
  // without requiring it whole. An area larger than `maxBytes` fails with tooLarge.
  std::expected<MachOBytes, MachOError> readLinkEditData(MachOReader& reader,
                                                         std::uint64_t maxBytes) const;

 private:
  explicit CodeSignatureCommand(const LoadCommand& command) : LoadCommand(command) {}
  std::expected<std::uint32_t, MachOError> word(std::size_t at) const;
};

// A command of an image, of the kind its number says.
using AnyLoadCommand = std::variant<LoadCommand, Segment64Command, CodeSignatureCommand>;

}  // namespace zv
