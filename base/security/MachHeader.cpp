/*
 * Reads the Mach-O header of a file, taking the first slice when the file is universal.
 * MachHeader::read looks at the first four bytes to tell thin, universal and other files apart,
 * lets firstSliceOffset find where the slice starts, and has the image reader parse the header
 * there. Results come in three kinds: a header, nothing for a file that isn't usable Mach-O, and
 * an error when the file can't be opened, measured or read far enough.
 */
#include "base/security/MachHeader.h"

#include <fmt/format.h>

#include <cstring>

#include "base/config/log/LogCategories.h"
#include "base/security/macho/FileReader.h"
#include "base/security/macho/MachOImage.h"

namespace zv {
namespace {

const platform::Logger& machHeaderLogger() {
  static const platform::Logger instance = commonLogger(LogCategory::machHeader);
  return instance;
}

MachHeaderError endOfFile(const std::filesystem::path& path) {
  return MachHeaderError{MachHeaderError::Code::EndOfFile, path};
}

// The offset of the first slice of a universal file, or nothing (with a line) when the header
// cannot describe a real universal file.
std::expected<std::optional<std::uint64_t>, MachHeaderError> firstSliceOffset(
    FileReader& reader, const std::filesystem::path& path) {
  auto fat = reader.read<macho::FatHeader>(0);
  if (!fat) return std::unexpected(endOfFile(path));
  // Read little-endian, the usual big-endian header shows its magic swapped.
  const bool swapped = fat->magic == macho::kFatCigam || fat->magic == macho::kFatCigam64;
  const bool wideOffsets = fat->magic == macho::kFatMagic64 || fat->magic == macho::kFatCigam64;
  // A count of 2 stored big-endian reads as 0x02000000 on a little-endian host; swapping restores
  // the 2.
  const std::uint32_t count = swapped ? macho::swap32(fat->nfatArch) : fat->nfatArch;
  // The limit also turns away Java class files, which start with the same 0xCAFEBABE: their
  // version field stands where the count would be and gives 45 or more.
  if (count == 0 || count > MachHeader::kMaxSlices) {
    machHeaderLogger().info("Invalid Mach-O executable: fat header declares {} architectures.",
                            count);
    return std::nullopt;
  }
  std::optional<std::uint64_t> offset;
  // The first architecture record lies directly behind the fat header. The 64-bit form has a
  // different layout, so the magic decides which record type is read.
  if (wideOffsets) {
    if (auto arch = reader.read<macho::FatArch64>(std::nullopt, swapped)) offset = arch->offset;
  } else {
    if (auto arch = reader.read<macho::FatArch>(std::nullopt, swapped)) offset = arch->offset;
  }
  if (!offset) return std::unexpected(endOfFile(path));
  return *offset;
}

}  // namespace

std::string MachHeaderError::description() const {
  switch (code) {
    case Code::EndOfFile:
      return "The end of the file was reached.";
    case Code::OpenFailed:
      return "The file " + path.string() + " could not be opened: " + std::strerror(error);
    case Code::SeekFailed:
      return "The file " + path.string() + " could not be repositioned: " + std::strerror(error);
  }
  return {};
}

std::string MachHeader::CPUType::description() const {
  if (rawValue == 7) return "x86_64";
  if (rawValue == 12) return "arm64";
  // The number is hexadecimal: a raw value of 18 prints as "CPUType(12)", which is not the decimal
  // 12 of arm64.
  return fmt::format("CPUType({:x})", rawValue);
}

std::optional<MachHeader::FileType> MachHeader::fileTypeFromRaw(std::uint32_t raw) {
  // Relies on the enumerators running from 0 to Fileset without gaps: 12 is converted, 13 gives
  // nothing. A type added after Fileset needs this bound moved.
  if (raw > static_cast<std::uint32_t>(FileType::Fileset)) return std::nullopt;
  return static_cast<FileType>(raw);
}

// For a little-endian 64-bit file the host-order magic 0xFEEDFACF is swapped to 0xCFFAEDFE. A file
// type beyond the known range becomes Unknown rather than failing the header.
MachHeader MachHeader::fromFields(const macho::MachHeaderFields& fields, bool isByteSwapped) {
  // `magic` is the first four bytes read big-endian: the host-order magic for a big-endian
  // file, its swapped form for a little-endian one.
  return MachHeader(isByteSwapped ? fields.magic : macho::swap32(fields.magic),
                    CPUType(fields.cputype), CPUSubtype(fields.cpusubtype),
                    fileTypeFromRaw(fields.filetype).value_or(FileType::Unknown), fields.ncmds,
                    fields.sizeofcmds, Flags{fields.flags});
}

std::expected<std::optional<MachHeader>, MachHeaderError> MachHeader::read(
    const std::filesystem::path& path) {
  auto reader = FileReader::open(path);
  if (!reader)
    return std::unexpected(
        MachHeaderError{MachHeaderError::Code::OpenFailed, path, reader.error().error});

  auto first = (*reader)->read<macho::Word32>(0);
  if (!first) return std::unexpected(endOfFile(path));
  const std::uint32_t magic = macho::swap32(first->value);  // the first four bytes, big-endian
  // Stays 0 for a thin file, whose header is at the very start.
  std::uint64_t offset = 0;
  switch (magic) {
    case macho::kMagic32:
    case macho::kMagic64:
    case macho::kCigam32:
    case macho::kCigam64:
      break;
    case macho::kFatMagic:
    case macho::kFatMagic64:
    case macho::kFatCigam:
    case macho::kFatCigam64: {
      auto sliceOffset = firstSliceOffset(**reader, path);
      if (!sliceOffset) return std::unexpected(sliceOffset.error());
      if (!*sliceOffset) return std::nullopt;
      auto size = (*reader)->size();
      if (!size)
        return std::unexpected(
            MachHeaderError{MachHeaderError::Code::SeekFailed, path, size.error().error});
      // An offset equal to the size already fails: in a 4096-byte file the last byte is at 4095,
      // so a slice at 4096 has nothing to read.
      if (**sliceOffset >= *size) return std::unexpected(endOfFile(path));
      offset = **sliceOffset;
      break;
    }
    default:
      return std::nullopt;
  }

  auto image = MachOImageHeader::read(**reader, offset, false);
  if (!image) {
    // An invalid slice means the content isn't Mach-O, which is an empty result; the other reader
    // errors are reported as the end of the file.
    if (image.error().code != MachOError::Code::invalidSlice)
      return std::unexpected(endOfFile(path));
    machHeaderLogger().info(
        "Invalid Mach-O executable: fat_arch header offset points to a mach_header with an "
        "invalid magic number.");
    return std::nullopt;
  }
  return image->header;
}

}  // namespace zv
