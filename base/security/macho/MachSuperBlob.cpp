/*
 * Splits a code-signature area into its index and extracts the CMS content. parse() reads words in
 * sequence, while cmsSignature() jumps to each indexed blob; both use a DataReader over the stored
 * bytes.
 */
#include "base/security/macho/MachSuperBlob.h"

#include "base/security/macho/DataReader.h"

namespace zv {

std::expected<std::uint32_t, MachOError> readBig32(MachOReader& reader,
                                                   std::optional<std::uint64_t> offset) {
  auto word = reader.read<macho::Word32>(offset);
  if (!word) return std::unexpected(word.error());
  return macho::swap32(word->value);
}

std::expected<MachSuperBlob, MachOError> MachSuperBlob::parse(MachOBytes data) {
  MachSuperBlob blob;
  blob.data_ = std::move(data);
  // Must follow the move, so that it reads the blob's own bytes.
  DataReader reader(blob.data_);
  for (auto* word : {&blob.magic_, &blob.length_, &blob.count_}) {
    auto value = readBig32(reader, std::nullopt);
    if (!value) return std::unexpected(value.error());
    *word = *value;
  }
  // A huge count ends at the first entry the bytes lack.
  for (std::uint32_t i = 0; i < blob.count_; ++i) {
    auto type = readBig32(reader, std::nullopt);
    if (!type) return std::unexpected(type.error());
    auto offset = readBig32(reader, std::nullopt);
    if (!offset) return std::unexpected(offset.error());
    blob.indexes_.push_back({*type, *offset});
  }
  return blob;
}

std::expected<MachOBytes, MachOError> MachSuperBlob::cmsSignature() const {
  DataReader reader(data_);
  for (const auto& index : indexes_) {
    auto magic = readBig32(reader, index.offset);
    if (!magic) return std::unexpected(magic.error());
    if (*magic != kSignatureWrapperMagic) continue;
    // Continues right after the magic, at index.offset + 4.
    auto length = readBig32(reader, std::nullopt);
    if (!length) return std::unexpected(length.error());
    // A wrapper too short to hold even its own head carries nothing.
    if (*length <= 8) return MachOBytes{};
    // The content starts 8 bytes into the wrapper: a length of 108 yields 100 bytes.
    return reader.readBytes(std::nullopt, static_cast<std::int64_t>(*length) - 8, true);
  }
  return MachOBytes{};
}

}  // namespace zv
