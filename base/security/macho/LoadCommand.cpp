/*
 * Turns generic load commands into typed ones and reads the signature area that a command points
 * to. Each from() gives nothing for a command of another number, so callers can try the kinds in
 * turn. Fields are converted to host order using the byte order recorded with the command.
 */
#include "base/security/macho/LoadCommand.h"

#include "base/security/macho/DataReader.h"
#include "platform/log/Logger.h"

namespace zv {
namespace {

const platform::Logger& loadCommandLogger() {
  static const platform::Logger instance{"com.velmora.zv.common", "segment64command"};
  return instance;
}

}  // namespace

std::expected<std::optional<Segment64Command>, MachOError> Segment64Command::from(
    const LoadCommand& command) {
  if (command.command() != macho::kLoadCommandSegment64) return std::nullopt;
  DataReader reader(command.data());
  auto wrapped = reader.read<macho::SegmentCommand64>(0, command.isByteSwapped());
  if (!wrapped) return std::unexpected(wrapped.error());
  Segment64Command segment(command, *wrapped);
  // No room is reserved for the declared count: only what the bytes hold is ever read.
  for (std::uint32_t index = 0; index < wrapped->nsects; ++index) {
    // Without an offset the reader continues where the last read ended, so the sections follow the
    // segment head one after another.
    auto section = reader.read<macho::Section64>(std::nullopt, command.isByteSwapped());
    if (!section) {
      // Running out of bytes keeps the sections read so far; any other error fails the segment.
      if (section.error().code != MachOError::Code::tooFewBytesForType)
        return std::unexpected(section.error());
      loadCommandLogger().debug("Couldn't read section {} in Segment64Command: {}", index,
                                section.error().description());
      break;
    }
    segment.sections_.push_back(*section);
  }
  return segment;
}

const macho::Section64* Segment64Command::section(std::string_view name) const {
  for (const auto& section : sections_) {
    // The pointer refers into sections_, so it is valid only while this segment lives unmoved and
    // unchanged.
    if (macho::nameText(section.sectname) == name) return &section;
  }
  return nullptr;
}

std::optional<CodeSignatureCommand> CodeSignatureCommand::from(const LoadCommand& command) {
  if (command.command() != macho::kLoadCommandCodeSignature) return std::nullopt;
  return CodeSignatureCommand(command);
}

std::expected<std::uint32_t, MachOError> CodeSignatureCommand::word(std::size_t at) const {
  if (data().size() < at + 4)
    return std::unexpected(
        MachOError::tooFewBytesForType(std::string(macho::LinkEditDataCommand::kName), 0));
  const std::uint32_t value = macho::loadLittle32(data().data() + at);
  // Bytes 00 00 10 00 load as 0x00100000, and the swap for a big-endian image gives 0x1000.
  return isByteSwapped() ? macho::swap32(value) : value;
}

std::expected<MachOBytes, MachOError> CodeSignatureCommand::readLinkEditData(
    MachOReader& reader, std::uint64_t maxBytes) const {
  auto offset = dataOffset();
  if (!offset) return std::unexpected(offset.error());
  auto size = dataSize();
  if (!size) return std::unexpected(size.error());
  // The declared size is tested before the read, so an oversized area is never loaded.
  if (*size > maxBytes)
    return std::unexpected(MachOError::tooLarge("code signature area", *size, *offset));
  return reader.readBytes(*offset, *size, false);
}

}  // namespace zv
