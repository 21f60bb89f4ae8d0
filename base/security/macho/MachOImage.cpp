/*
 * Parses one Mach-O image and then serves reads relative to its start. The magic gives width and
 * byte order, the header gives the number and total size of the load commands, and the walk turns
 * each command into a typed or generic entry. The walk reads through the image itself, so its
 * positions are relative too; absolute() adds the base before a request reaches the shared
 * FileReader, which holds the one current position.
 */
#include "base/security/macho/MachOImage.h"

namespace zv {

std::expected<MachOImageHeader, MachOError> MachOImageHeader::read(MachOReader& reader,
                                                                   std::uint64_t offset,
                                                                   bool wholeRecord) {
  auto magic = reader.read<macho::Word32>(offset);
  if (!magic) return std::unexpected(magic.error());
  // The MachHeader built from empty fields only fills the place until the real one is made from
  // the raw fields below.
  MachOImageHeader header{MachHeader::fromFields({}, false), {}};
  switch (magic->value) {
    case macho::kMagic32:
      break;
    case macho::kCigam32:
      header.isByteSwapped = true;
      break;
    case macho::kMagic64:
      header.is64Bit = true;
      break;
    case macho::kCigam64:
      header.isByteSwapped = header.is64Bit = true;
      break;
    default:
      return std::unexpected(MachOError::withMagic(MachOError::Code::invalidSlice, magic->value));
  }
  // The record is read again from `offset`, since reading the magic moved the position 4 bytes on.
  // When the short form is used for a 64-bit image, is64Bit stays set, so size() still answers 32.
  if (header.is64Bit && wholeRecord) {
    auto record = reader.read<macho::MachHeader64>(offset, header.isByteSwapped);
    if (!record) return std::unexpected(record.error());
    // Assigning to `raw` keeps only the shared fields and drops the reserved word.
    header.raw = *record;
  } else {
    auto record = reader.read<macho::MachHeader32>(offset, header.isByteSwapped);
    if (!record) return std::unexpected(record.error());
    header.raw = *record;
  }
  header.header = MachHeader::fromFields(header.raw, header.isByteSwapped);
  return header;
}

std::expected<MachOImage, MachOError> MachOImage::parse(std::shared_ptr<FileReader> fileReader,
                                                        std::uint64_t imageOffset) {
  auto header = MachOImageHeader::read(*fileReader, imageOffset);
  if (!header) return std::unexpected(header.error());
  // The header has to be read before this line, because the reader is moved into the image here.
  MachOImage image(std::move(fileReader), std::move(*header), imageOffset);
  if (auto walked = image.readLoadCommands(); !walked) return std::unexpected(walked.error());
  return image;
}

std::expected<void, MachOError> MachOImage::readLoadCommands() {
  const auto& raw = header_.raw;
  // Checked before the walk, so the area stays within 4 MiB and the 64-bit sums below cannot wrap.
  if (raw.sizeofcmds > kMaxSizeOfCommands)
    return std::unexpected(MachOError::tooLarge("load commands", raw.sizeofcmds, header_.size()));
  std::uint64_t position = header_.size();
  const std::uint64_t end = position + raw.sizeofcmds;
  for (std::uint32_t index = 0; index < raw.ncmds; ++index) {
    auto head = read<macho::LoadCommandHead>(position, header_.isByteSwapped);
    if (!head) return std::unexpected(head.error());
    const std::uint64_t size = head->cmdsize;
    // A size of 0 still needs room for its 8-byte head. With a 64-bit header and sizeofcmds 24,
    // end is 32 + 24 = 56: a 16-byte command at 32 fits, while another at 48 would reach 64 and
    // fails.
    if ((size > 0 && size < macho::LoadCommandHead::kSize) ||
        position + std::max<std::uint64_t>(size, macho::LoadCommandHead::kSize) > end)
      return std::unexpected(MachOError::invalidLoadCommand(size, position));
    MachOBytes data;
    if (size == 0) {
      position += macho::LoadCommandHead::kSize;
    } else {
      // The read starts at the head again, so the data includes cmd and cmdsize. A file ending
      // inside the command gives short data, not an error, at this point.
      auto bytes = readBytes(position, static_cast<std::int64_t>(size), false);
      if (!bytes) return std::unexpected(bytes.error());
      data = std::move(*bytes);
      position += data.size();
    }
    LoadCommand command(std::move(data), head->cmd, header_.isByteSwapped);
    // Recognised commands are stored under their own type, which is what lets first<Kind>() find
    // them.
    if (auto signature = CodeSignatureCommand::from(command)) {
      loadCommands_.emplace_back(std::move(*signature));
      continue;
    }
    // An error here fails the whole image, whereas an empty result only means another kind of
    // command, which is kept in its generic form.
    auto segment = Segment64Command::from(command);
    if (!segment) return std::unexpected(segment.error());
    if (*segment)
      loadCommands_.emplace_back(std::move(**segment));
    else
      loadCommands_.emplace_back(std::move(command));
  }
  return {};
}

std::expected<std::optional<std::uint64_t>, MachOError> MachOImage::absolute(
    std::optional<std::uint64_t> offset) const {
  // An absent offset stays absent: the file reader's current position is already absolute, so no
  // base is added.
  if (!offset) return std::nullopt;
  if (*offset > UINT64_MAX - baseOffset_)
    return std::unexpected(MachOError::offsetOutOfRange(*offset));
  return baseOffset_ + *offset;
}

std::expected<MachOBytes, MachOError> MachOImage::readBytes(std::optional<std::uint64_t> offset,
                                                            std::int64_t count, bool requireFull) {
  auto at = absolute(offset);
  if (!at) return std::unexpected(at.error());
  return fileReader_->readBytes(*at, count, requireFull);
}

std::expected<void, MachOError> MachOImage::readExactly(std::optional<std::uint64_t> offset,
                                                        std::span<std::uint8_t> out,
                                                        std::string_view name) {
  auto at = absolute(offset);
  if (!at) return std::unexpected(at.error());
  return fileReader_->readExactly(*at, out, name);
}

std::expected<void, MachOError> MachOImage::seek(std::uint64_t offset) {
  auto at = absolute(offset);
  if (!at) return std::unexpected(at.error());
  // The offset given is always present, so absolute() returns a value and the double dereference
  // is valid.
  return fileReader_->seek(**at);
}

std::expected<std::uint64_t, MachOError> MachOImage::offset() {
  auto position = fileReader_->offset();
  if (!position) return position;
  // The position belongs to the shared reader and may lie before this image; that is reported as 0
  // instead of wrapping.
  return *position >= baseOffset_ ? *position - baseOffset_ : 0;
}

std::expected<std::uint64_t, MachOError> MachOImage::size() {
  auto size = fileReader_->size();
  if (!size) return size;
  // Counts to the end of the file, not of the slice: an image at 4096 in a 10000-byte file gives
  // 5904.
  return *size > baseOffset_ ? *size - baseOffset_ : 0;
}

}  // namespace zv
