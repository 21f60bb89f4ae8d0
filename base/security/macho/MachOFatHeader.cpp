/*
 * Turns the start of a fat file into a list of architectures. The first word settles both the
 * record width and the byte order, the declared count is then weighed against the size of the
 * source, and the records are read one after another from where the head ended. Both record
 * layouts end up in the same Architecture, so callers need not know which one the file used.
 */
#include "base/security/macho/MachOFatHeader.h"

namespace zv {
namespace {

// Reads at the current position, so it must be called once per record, in order. The 32-bit offset
// and size widen to 64 bits here.
template <typename Record>
std::expected<MachOFatHeader::Architecture, MachOError> readArchitecture(MachOReader& reader,
                                                                         bool byteSwapped) {
  auto record = reader.read<Record>(std::nullopt, byteSwapped);
  if (!record) return std::unexpected(record.error());
  return MachOFatHeader::Architecture{MachHeader::CPUType(record->cputype),
                                      MachHeader::CPUSubtype(record->cpusubtype),
                                      record->cputype,
                                      record->offset,
                                      record->size,
                                      record->align};
}

}  // namespace

std::expected<MachOFatHeader, MachOError> MachOFatHeader::read(MachOReader& reader, Count count) {
  auto head = reader.read<macho::FatHeader>(0);
  if (!head) return std::unexpected(head.error());
  MachOFatHeader header;
  switch (head->magic) {
    case macho::kFatMagic:
      break;
    case macho::kFatMagic64:
      header.is64Bit = true;
      break;
    // Fat headers are normally stored big-endian: the bytes CA FE BA BE decode little-endian to
    // 0xBEBAFECA and land here.
    case macho::kFatCigam:
      header.isByteSwapped = true;
      break;
    case macho::kFatCigam64:
      header.isByteSwapped = header.is64Bit = true;
      break;
    default:
      return std::unexpected(
          MachOError::withMagic(MachOError::Code::invalidFatHeader, head->magic));
  }
  // FatHeader is decoded without swapping, so the count needs its own swap.
  const std::uint64_t declared =
      header.isByteSwapped ? macho::swap32(head->nfatArch) : head->nfatArch;
  const std::uint64_t recordSize = header.is64Bit ? macho::FatArch64::kSize : macho::FatArch::kSize;
  auto size = reader.size();
  if (!size) return std::unexpected(size.error());
  // The size test keeps the subtraction from wrapping below zero. A 48-byte file holds (48 - 8) /
  // 20 = 2 short records; a declared count of 3 then fails at offset 8 + 2 * 20 = 48.
  const std::uint64_t fits =
      *size > macho::FatHeader::kSize ? (*size - macho::FatHeader::kSize) / recordSize : 0;
  std::uint64_t records = declared;
  if (declared > fits) {
    if (count == Count::asDeclared) {
      // Exactly where reading them one by one would have stopped.
      return std::unexpected(MachOError::tooFewBytesForType(
          std::string(header.is64Bit ? macho::FatArch64::kName : macho::FatArch::kName),
          macho::FatHeader::kSize + fits * recordSize));
    }
    records = fits;
  }
  header.architectures.reserve(static_cast<std::size_t>(records));
  for (std::uint64_t i = 0; i < records; ++i) {
    auto architecture = header.is64Bit
                            ? readArchitecture<macho::FatArch64>(reader, header.isByteSwapped)
                            : readArchitecture<macho::FatArch>(reader, header.isByteSwapped);
    if (!architecture) return std::unexpected(architecture.error());
    header.architectures.push_back(*architecture);
  }
  return header;
}

}  // namespace zv
