/*
 * Decodes a code directory blob from big-endian words and hands out the digests stored in it.
 * parse() checks the head first, narrows the view to the declared length, then validates the
 * digest table and the texts against that length. The two hash accessors rely on those checks and
 * only do offset arithmetic, so a directory should come from parse().
 */
#include "base/security/macho/CodeDirectory.h"

#include <string_view>

#include "base/security/macho/MachORecords.h"

namespace zv {
namespace {

constexpr std::uint32_t kVersionWithTeam = 0x20200;
constexpr std::uint32_t kVersionWithCodeLimit64 = 0x20300;
constexpr std::size_t kMinimumSize = 44;  // up to and including the second spare word

MachOError tooShort(std::string_view what, std::uint64_t offset) {
  return MachOError::tooFewBytesForType(std::string(what), offset);
}

// A NUL-terminated text at `offset`, which must end inside the blob.
std::optional<std::string> textAt(std::span<const std::uint8_t> blob, std::uint32_t offset) {
  if (offset >= blob.size()) return std::nullopt;
  const auto begin = blob.begin() + offset;
  for (auto end = begin; end != blob.end(); ++end) {
    if (*end == 0) return std::string(begin, end);
  }
  return std::nullopt;
}

}  // namespace

std::expected<CodeDirectory, MachOError> CodeDirectory::parse(std::span<const std::uint8_t> blob) {
  // The magic and the length take the first 8 bytes, so these must exist before either word is
  // read.
  if (blob.size() < 8) return std::unexpected(tooShort("code directory", 0));
  const auto word = [&](std::size_t at) { return macho::loadBig32(blob.data() + at); };
  if (word(0) != kMagic)
    return std::unexpected(MachOError::withMagic(MachOError::Code::invalidBlob, word(0)));
  const std::uint32_t length = word(4);
  if (length < kMinimumSize || length > blob.size())
    return std::unexpected(tooShort("code directory", 4));
  CodeDirectory directory;
  // Later bounds are measured against the declared length, so bytes after it in `blob` never count
  // as part of the directory.
  directory.bytes_ = blob.first(length);
  const auto bytes = directory.bytes_;
  directory.version_ = word(8);
  directory.flags_ = word(12);
  directory.hashOffset_ = word(16);
  const std::uint32_t identOffset = word(20);
  directory.nSpecialSlots_ = word(24);
  directory.nCodeSlots_ = word(28);
  directory.codeLimit_ = word(32);
  directory.hashSize_ = bytes[36];
  directory.hashType_ = bytes[37];
  directory.pageSize_ = bytes[39];
  // The 64-bit limit fills bytes 56 to 63, hence the length test; zero there keeps the 32-bit
  // limit. Words 1 and 0 give 0x100000000.
  if (directory.version_ >= kVersionWithCodeLimit64 && length >= 64) {
    const std::uint64_t wide = std::uint64_t{word(56)} << 32 | word(60);
    if (wide != 0) directory.codeLimit_ = wide;
  }
  if (directory.pageSize_ >= 64) return std::unexpected(tooShort("code directory page size", 39));

  // Every stored digest lies inside the blob: the special slots below the hash offset, the
  // code slots from it on.
  const std::uint64_t hashSize = directory.hashSize_;
  // With hash offset 200 and 32-byte digests, 5 special slots need 160 bytes below it, and 10 code
  // slots end at 520, which `length` must reach. The products are 64-bit so that large counts
  // cannot wrap.
  if (hashSize == 0 || std::uint64_t{directory.nSpecialSlots_} * hashSize > directory.hashOffset_ ||
      directory.hashOffset_ + std::uint64_t{directory.nCodeSlots_} * hashSize > length)
    return std::unexpected(tooShort("code directory hashes", 16));

  auto identifier = textAt(bytes, identOffset);
  if (!identifier) return std::unexpected(tooShort("code directory identifier", 20));
  directory.identifier_ = std::move(*identifier);
  if (directory.version_ >= kVersionWithTeam && length >= 52 && word(48) != 0) {
    directory.teamIdentifier_ = textAt(bytes, word(48));
    if (!directory.teamIdentifier_) return std::unexpected(tooShort("code directory team", 48));
  }
  return directory;
}

// The index is not checked here; the caller keeps it below codeSlotCount().
std::span<const std::uint8_t> CodeDirectory::codeHash(std::uint32_t index) const {
  return bytes_.subspan(hashOffset_ + std::size_t{index} * hashSize_, hashSize_);
}

std::optional<std::span<const std::uint8_t>> CodeDirectory::specialSlotHash(
    std::uint32_t slot) const {
  // Slot 0 would land on the first code hash, so it is refused.
  if (slot == 0 || slot > nSpecialSlots_) return std::nullopt;
  return bytes_.subspan(hashOffset_ - std::size_t{slot} * hashSize_, hashSize_);
}

}  // namespace zv
