/*
 * Describes the fixed on-disk records and turns raw bytes into them. A record supplies kName,
 * kSize and decode, the three things MachOReader::read relies on: it fills a buffer of kSize
 * bytes, names kName if that fails, and hands the buffer to decode. No decode checks a length, so
 * its caller must have kSize bytes ready. Swapping is a second step after decoding, chosen by the
 * caller from the magic it saw, and the ByteSwappable concept limits it to records that offer
 * byteSwapped.
 */
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The records of the Mach-O format that the reader decodes, each with the name errors use and
// the bytes one read consumes. Integers are decoded little-endian (the order of both supported
// processors); `byteSwapped` reverses every integer field for a file of the other order and
// leaves the 16-byte names alone.
namespace zv::macho {

// Seen when the file's byte order matches the little-endian decoding.
inline constexpr std::uint32_t kMagic32 = 0xFEEDFACE, kMagic64 = 0xFEEDFACF;
// The same two magics with their bytes reversed: finding one means the remaining fields must be
// swapped.
inline constexpr std::uint32_t kCigam32 = 0xCEFAEDFE, kCigam64 = 0xCFFAEDFE;
// The 64-bit variant differs in the width of its architecture records, not in the width of the
// images it lists.
inline constexpr std::uint32_t kFatMagic = 0xCAFEBABE, kFatMagic64 = 0xCAFEBABF;
// What a fat header in the usual big-endian order decodes to.
inline constexpr std::uint32_t kFatCigam = 0xBEBAFECA, kFatCigam64 = 0xBFBAFECA;

// Segment commands come in two layouts, SegmentCommand32 for this value and SegmentCommand64 for
// the next; decoding one with the other's record would misplace the fields after the name.
inline constexpr std::uint32_t kLoadCommandSegment = 0x1;
inline constexpr std::uint32_t kLoadCommandSegment64 = 0x19;
// This command has the LinkEditDataCommand layout and points at the signature area instead of
// containing it.
inline constexpr std::uint32_t kLoadCommandCodeSignature = 0x1D;

// The CPU types as the headers hold them, with the 64-bit ABI flag.
inline constexpr std::int32_t kCpuTypeX86 = 7, kCpuTypePowerPC = 18;
// The flag is 0x01000000 added to the base type: 7 becomes 0x01000007 and 12 becomes 0x0100000C.
inline constexpr std::int32_t kCpuTypeX86_64 = 0x01000007, kCpuTypeArm64 = 0x0100000C;
inline constexpr std::int32_t kCpuTypePowerPC64 = 0x01000012;

// Needs 4 readable bytes at any alignment. Each byte is widened to unsigned before shifting, since
// a byte of 0x80 or more shifted by 24 would not fit a signed int. The bytes 07 00 00 01 give
// 0x01000007.
inline std::uint32_t loadLittle32(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}
// The low half comes first, so the word at bytes + 4 supplies the upper 32 bits.
inline std::uint64_t loadLittle64(const std::uint8_t* bytes) {
  return std::uint64_t{loadLittle32(bytes)} | std::uint64_t{loadLittle32(bytes + 4)} << 32;
}
// For fields stored big-endian whatever the image's order; FA DE 0B 01 gives 0xFADE0B01, the same
// as swap32 of the little-endian load.
inline std::uint32_t loadBig32(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
         std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[3]};
}
inline std::uint32_t swap32(std::uint32_t value) { return __builtin_bswap32(value); }
// Goes through unsigned so the bit pattern is reversed without regard to sign. Returning a signed
// value lets the byteSwapped methods fill signed fields inside braces, where a narrowing
// conversion would not compile.
inline std::int32_t swap32(std::int32_t value) {
  return static_cast<std::int32_t>(__builtin_bswap32(static_cast<std::uint32_t>(value)));
}
// A 64-bit field has to be reversed as a whole; swapping its two halves separately would leave
// them in the wrong places.
inline std::uint64_t swap64(std::uint64_t value) { return __builtin_bswap64(value); }

using Name16 = std::array<char, 16>;
// Copies all 16 bytes, including zeros. The result may have no terminator, so it must not be used
// as a C string; nameText gives the text.
inline Name16 loadName(const std::uint8_t* bytes) {
  Name16 name{};
  for (std::size_t i = 0; i < name.size(); ++i) name[i] = static_cast<char>(bytes[i]);
  return name;
}
// A segment or section name as text: up to its first zero byte, all 16 bytes when it has none.
inline std::string nameText(const Name16& name) {
  // The bound is tested before the byte, so a full name stops at 16 without reading beyond the
  // array. "__TEXT" followed by zeros gives 6.
  std::size_t length = 0;
  while (length < name.size() && name[length] != '\0') ++length;
  return std::string(name.data(), length);
}

// Has no byteSwapped, so the swapping form of read does not accept it. Its magic is needed as it
// lies to detect the order, and MachOFatHeader::read swaps nfatArch itself.
struct FatHeader {
  static constexpr std::string_view kName = "fat_header";
  static constexpr std::size_t kSize = 8;
  std::uint32_t magic, nfatArch;
  static FatHeader decode(const std::uint8_t* b) { return {loadLittle32(b), loadLittle32(b + 4)}; }
};

// One architecture entry with 32-bit positions: five words of 4 bytes make 20. The entries follow
// the 8-byte head directly, so the second starts at 28.
struct FatArch {
  static constexpr std::string_view kName = "fat_arch";
  static constexpr std::size_t kSize = 20;
  // Signed in the format, hence the casts in decode: braces reject an unsigned value for a signed
  // field.
  std::int32_t cputype, cpusubtype;
  std::uint32_t offset, size, align;
  static FatArch decode(const std::uint8_t* b) {
    return {static_cast<std::int32_t>(loadLittle32(b)),
            static_cast<std::int32_t>(loadLittle32(b + 4)), loadLittle32(b + 8),
            loadLittle32(b + 12), loadLittle32(b + 16)};
  }
  FatArch byteSwapped() const {
    return {swap32(cputype), swap32(cpusubtype), swap32(offset), swap32(size), swap32(align)};
  }
};

// Only offset and size grow to 8 bytes, giving 4 + 4 + 8 + 8 + 4 + 4 = 32. The fields from size
// onward therefore sit elsewhere than in FatArch.
struct FatArch64 {
  static constexpr std::string_view kName = "fat_arch_64";
  static constexpr std::size_t kSize = 32;
  std::int32_t cputype, cpusubtype;
  std::uint64_t offset, size;
  // The reserved word carries nothing the reader uses, but it is part of the 32 bytes that must be
  // consumed to reach the next entry.
  std::uint32_t align, reserved;
  static FatArch64 decode(const std::uint8_t* b) {
    return {static_cast<std::int32_t>(loadLittle32(b)),
            static_cast<std::int32_t>(loadLittle32(b + 4)),
            loadLittle64(b + 8),
            loadLittle64(b + 16),
            loadLittle32(b + 24),
            loadLittle32(b + 28)};
  }
  FatArch64 byteSwapped() const {
    return {swap32(cputype), swap32(cpusubtype), swap64(offset),
            swap64(size),    swap32(align),      swap32(reserved)};
  }
};

// The fields both image headers share; the 64-bit one adds a reserved word.
struct MachHeaderFields {
  // Field order matters here and in the other records: decode and byteSwapped fill them by
  // position, so reordering a field means changing both.
  std::uint32_t magic;
  std::int32_t cputype, cpusubtype;
  // ncmds and sizeofcmds together limit the walk over the load commands: one gives how many to
  // read, the other how many bytes they may span.
  std::uint32_t filetype, ncmds, sizeofcmds, flags;
  static MachHeaderFields decode(const std::uint8_t* b) {
    return {loadLittle32(b),
            static_cast<std::int32_t>(loadLittle32(b + 4)),
            static_cast<std::int32_t>(loadLittle32(b + 8)),
            loadLittle32(b + 12),
            loadLittle32(b + 16),
            loadLittle32(b + 20),
            loadLittle32(b + 24)};
  }
  // The magic is swapped too, so a header first seen as kCigam64 holds kMagic64 afterwards. The
  // original order must be remembered separately.
  MachHeaderFields byteSwapped() const {
    return {swap32(magic), swap32(cputype),    swap32(cpusubtype), swap32(filetype),
            swap32(ncmds), swap32(sizeofcmds), swap32(flags)};
  }
};

// Adds the name and size that the shared fields lack, so this type, not its base, can be read
// through a reader. Seven words make 28 bytes.
struct MachHeader32 : MachHeaderFields {
  static constexpr std::string_view kName = "mach_header";
  static constexpr std::size_t kSize = 28;
  static MachHeader32 decode(const std::uint8_t* b) { return {MachHeaderFields::decode(b)}; }
  MachHeader32 byteSwapped() const { return {MachHeaderFields::byteSwapped()}; }
};

// The reserved word brings the header to 28 + 4 = 32 bytes, which is where the load commands of a
// 64-bit image begin.
struct MachHeader64 : MachHeaderFields {
  static constexpr std::string_view kName = "mach_header_64";
  static constexpr std::size_t kSize = 32;
  std::uint32_t reserved;
  static MachHeader64 decode(const std::uint8_t* b) {
    return {MachHeaderFields::decode(b), loadLittle32(b + 28)};
  }
  // The base's version is called by its qualified name; unqualified, this would call itself.
  MachHeader64 byteSwapped() const { return {MachHeaderFields::byteSwapped(), swap32(reserved)}; }
};

// The two words that open each load command. cmdsize counts these 8 bytes as well, so a 16-byte
// command at 32 is followed by one at 48.
struct LoadCommandHead {
  static constexpr std::string_view kName = "load_command";
  static constexpr std::size_t kSize = 8;
  std::uint32_t cmd, cmdsize;
  static LoadCommandHead decode(const std::uint8_t* b) {
    return {loadLittle32(b), loadLittle32(b + 4)};
  }
  LoadCommandHead byteSwapped() const { return {swap32(cmd), swap32(cmdsize)}; }
};

// The fixed part of a 64-bit segment command: 8 bytes of head, 16 of name, four 8-byte fields and
// four 4-byte words make 72. Its nsects Section64 records come after it within the same command,
// so two sections give a cmdsize of 72 + 2 * 80 = 232.
struct SegmentCommand64 {
  static constexpr std::string_view kName = "segment_command_64";
  static constexpr std::size_t kSize = 72;
  std::uint32_t cmd, cmdsize;
  Name16 segname;
  // vmaddr and vmsize describe the segment in memory, fileoff and filesize its bytes in the image;
  // the two sizes may differ.
  std::uint64_t vmaddr, vmsize, fileoff, filesize;
  std::int32_t maxprot, initprot;
  std::uint32_t nsects, flags;
  static SegmentCommand64 decode(const std::uint8_t* b) {
    return {loadLittle32(b),
            loadLittle32(b + 4),
            loadName(b + 8),
            loadLittle64(b + 24),
            loadLittle64(b + 32),
            loadLittle64(b + 40),
            loadLittle64(b + 48),
            static_cast<std::int32_t>(loadLittle32(b + 56)),
            static_cast<std::int32_t>(loadLittle32(b + 60)),
            loadLittle32(b + 64),
            loadLittle32(b + 68)};
  }
  SegmentCommand64 byteSwapped() const {
    return {swap32(cmd),      swap32(cmdsize), segname,          swap64(vmaddr),
            swap64(vmsize),   swap64(fileoff), swap64(filesize), swap32(maxprot),
            swap32(initprot), swap32(nsects),  swap32(flags)};
  }
};

// Two 16-byte names, two 8-byte fields and eight 4-byte words: 32 + 16 + 32 = 80. The step from
// one section to the next is this size.
struct Section64 {
  static constexpr std::string_view kName = "section_64";
  static constexpr std::size_t kSize = 80;
  Name16 sectname, segname;
  std::uint64_t addr, size;
  // The file offset stays 32 bits wide even here, unlike addr and size.
  std::uint32_t offset, align, reloff, nreloc, flags, reserved1, reserved2, reserved3;
  static Section64 decode(const std::uint8_t* b) {
    return {loadName(b),          loadName(b + 16),     loadLittle64(b + 32), loadLittle64(b + 40),
            loadLittle32(b + 48), loadLittle32(b + 52), loadLittle32(b + 56), loadLittle32(b + 60),
            loadLittle32(b + 64), loadLittle32(b + 68), loadLittle32(b + 72), loadLittle32(b + 76)};
  }
  Section64 byteSwapped() const {
    return {sectname,       segname,           swap64(addr),      swap64(size),
            swap32(offset), swap32(align),     swap32(reloff),    swap32(nreloc),
            swap32(flags),  swap32(reserved1), swap32(reserved2), swap32(reserved3)};
  }
};

// The 32-bit segment and section, decoded from a command's bytes where a caller needs them.
struct SegmentCommand32 {
  static constexpr std::string_view kName = "segment_command";
  static constexpr std::size_t kSize = 56;
  std::uint32_t cmd, cmdsize;
  Name16 segname;
  // Four bytes each where the 64-bit segment has eight, which is why this record is 72 - 16 = 56
  // bytes long and maxprot lies at 40 instead of 56.
  std::uint32_t vmaddr, vmsize, fileoff, filesize;
  std::int32_t maxprot, initprot;
  std::uint32_t nsects, flags;
  static SegmentCommand32 decode(const std::uint8_t* b) {
    return {loadLittle32(b),
            loadLittle32(b + 4),
            loadName(b + 8),
            loadLittle32(b + 24),
            loadLittle32(b + 28),
            loadLittle32(b + 32),
            loadLittle32(b + 36),
            static_cast<std::int32_t>(loadLittle32(b + 40)),
            static_cast<std::int32_t>(loadLittle32(b + 44)),
            loadLittle32(b + 48),
            loadLittle32(b + 52)};
  }
  SegmentCommand32 byteSwapped() const {
    return {swap32(cmd),      swap32(cmdsize), segname,          swap32(vmaddr),
            swap32(vmsize),   swap32(fileoff), swap32(filesize), swap32(maxprot),
            swap32(initprot), swap32(nsects),  swap32(flags)};
  }
};

// Not just a narrower Section64: addr and size take 4 bytes each and there is no third reserved
// word, so 80 - 8 - 4 = 68.
struct Section32 {
  static constexpr std::string_view kName = "section";
  static constexpr std::size_t kSize = 68;
  Name16 sectname, segname;
  std::uint32_t addr, size, offset, align, reloff, nreloc, flags, reserved1, reserved2;
  static Section32 decode(const std::uint8_t* b) {
    return {loadName(b),          loadName(b + 16),     loadLittle32(b + 32), loadLittle32(b + 36),
            loadLittle32(b + 40), loadLittle32(b + 44), loadLittle32(b + 48), loadLittle32(b + 52),
            loadLittle32(b + 56), loadLittle32(b + 60), loadLittle32(b + 64)};
  }
  Section32 byteSwapped() const {
    return {sectname,       segname,           swap32(addr),     swap32(size),
            swap32(offset), swap32(align),     swap32(reloff),   swap32(nreloc),
            swap32(flags),  swap32(reserved1), swap32(reserved2)};
  }
};

// Points at a block of data elsewhere in the image; dataoff counts from the start of the image, so
// in a fat file the slice's offset has to be added.
struct LinkEditDataCommand {
  static constexpr std::string_view kName = "linkedit_data_command";
  static constexpr std::size_t kSize = 16;
  std::uint32_t cmd, cmdsize, dataoff, datasize;
  static LinkEditDataCommand decode(const std::uint8_t* b) {
    return {loadLittle32(b), loadLittle32(b + 4), loadLittle32(b + 8), loadLittle32(b + 12)};
  }
  LinkEditDataCommand byteSwapped() const {
    return {swap32(cmd), swap32(cmdsize), swap32(dataoff), swap32(datasize)};
  }
};

// A bare 32-bit word, read as it lies; its callers swap it themselves.
struct Word32 {
  // Appears in errors for a missing image magic as well as for code-signature words.
  static constexpr std::string_view kName = "UInt32";
  static constexpr std::size_t kSize = 4;
  std::uint32_t value;
  static Word32 decode(const std::uint8_t* b) { return {loadLittle32(b)}; }
};

// Records that a file of the other byte order holds swapped.
template <typename Record>
concept ByteSwappable = requires(const Record& record) {
  { record.byteSwapped() } -> std::same_as<Record>;
};

}  // namespace zv::macho
