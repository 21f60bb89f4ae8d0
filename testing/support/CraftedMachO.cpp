/*
 * Builds Mach-O headers, load commands and code signing blobs as byte strings, including ones
 * whose fields contradict each other. put32 and put64 set the byte order, and the larger pieces
 * are joined from the words they make. The segment and signature functions return a command's
 * number and body; image adds the command heads and the file header. Several counts and sizes are
 * worked out from the data unless the caller gives a value, which is then written without changing
 * the data.
 */
#include "testing/support/CraftedMachO.h"

#include <optional>

namespace testing_support::crafted {

// Overwrites four bytes at `at`, growing the string with zeros if it is too short. For 0x11223344
// the first byte is 0x11 in big-endian order (shift 24) and 0x44 in little-endian (shift 0).
void put32(std::string& bytes, std::size_t at, std::uint32_t value, bool bigEndian) {
  if (bytes.size() < at + 4) bytes.resize(at + 4, '\0');
  for (int i = 0; i < 4; ++i)
    bytes[at + i] = static_cast<char>(value >> (bigEndian ? 24 - 8 * i : 8 * i));
}

// The low half goes second in big-endian order and first in little-endian; put32 then orders the
// bytes within each half.
void put64(std::string& bytes, std::size_t at, std::uint64_t value, bool bigEndian) {
  put32(bytes, at + (bigEndian ? 4 : 0), static_cast<std::uint32_t>(value), bigEndian);
  put32(bytes, at + (bigEndian ? 0 : 4), static_cast<std::uint32_t>(value >> 32), bigEndian);
}

std::string word32(std::uint32_t value, bool bigEndian) {
  std::string bytes;
  put32(bytes, 0, value, bigEndian);
  return bytes;
}

std::string word64(std::uint64_t value, bool bigEndian) {
  std::string bytes;
  put64(bytes, 0, value, bigEndian);
  return bytes;
}

// Longer names are cut, and one of exactly 16 characters has no closing zero, as the format
// allows.
std::string name16(std::string_view name) {
  std::string field(name.substr(0, 16));
  field.resize(16, '\0');
  return field;
}

namespace {

// A 64-bit entry comes to 80 bytes (32 of names, 20 of address, size and offset, 28 zeros), a
// 32-bit one to 68. The address is left zero.
std::string sectionBytes(const Section& section, bool is64Bit) {
  std::string bytes = name16(section.name) + name16(section.segment);
  if (is64Bit) {
    bytes += word64(0) + word64(section.size) + word32(section.offset);
    bytes += std::string(7 * 4, '\0');
  } else {
    bytes += word32(0) + word32(static_cast<std::uint32_t>(section.size)) + word32(section.offset);
    bytes += std::string(6 * 4, '\0');
  }
  return bytes;
}

}  // namespace

// `declaredSections` changes only the count written, not the entries that follow. The body is 64
// bytes plus 80 per section, so one section gives 144, and image's 8-byte head makes it 152.
Command segment64(std::string_view name, const std::vector<Section>& sections,
                  std::uint64_t fileOffset, std::uint64_t fileSize,
                  std::optional<std::uint32_t> declaredSections) {
  std::string body =
      name16(name) + word64(0) + word64(0) + word64(fileOffset) + word64(fileSize) + word32(7) +
      word32(5) + word32(declaredSections.value_or(static_cast<std::uint32_t>(sections.size()))) +
      word32(0);
  for (const auto& section : sections) body += sectionBytes(section, true);
  return {0x19, body, std::nullopt};
}

Command segment32(std::string_view name, std::uint32_t vmaddr, std::uint32_t vmsize,
                  std::int32_t maxprot, std::int32_t initprot,
                  const std::vector<Section>& sections) {
  std::string body = name16(name) + word32(vmaddr) + word32(vmsize) + word32(0) + word32(0) +
                     word32(static_cast<std::uint32_t>(maxprot)) +
                     word32(static_cast<std::uint32_t>(initprot)) +
                     word32(static_cast<std::uint32_t>(sections.size())) + word32(0);
  for (const auto& section : sections) body += sectionBytes(section, false);
  return {0x1, body, std::nullopt};
}

Command codeSignature(std::uint32_t dataOffset, std::uint32_t dataSize) {
  return {0x1D, word32(dataOffset) + word32(dataSize), std::nullopt};
}

std::string image(const Image& image) {
  std::string commands;
  for (const auto& command : image.commands) {
    // The size covers the 8-byte head too: a code signature's 8-byte body gives 16.
    const auto size = command.size.value_or(static_cast<std::uint32_t>(8 + command.body.size()));
    commands += word32(command.command) + word32(size) + command.body;
  }
  std::string header;
  const std::uint32_t magic = image.is64Bit ? 0xFEEDFACF : 0xFEEDFACE;
  const bool be = image.bigEndian;
  header +=
      word32(magic, be) + word32(static_cast<std::uint32_t>(image.cpuType), be) +
      word32(static_cast<std::uint32_t>(image.cpuSubtype), be) + word32(image.fileType, be) +
      word32(image.numberOfCommands.value_or(static_cast<std::uint32_t>(image.commands.size())),
             be) +
      word32(image.sizeOfCommands.value_or(static_cast<std::uint32_t>(commands.size())), be) +
      word32(0, be);
  if (image.is64Bit) header += word32(0, be);
  if (be) {
    // A big-endian image gets its command heads in its own order; bodies stay as given.
    std::string swapped;
    for (const auto& command : image.commands) {
      const auto size = command.size.value_or(static_cast<std::uint32_t>(8 + command.body.size()));
      swapped += word32(command.command, true) + word32(size, true) + command.body;
    }
    // Same length as before, so the size already in the header still holds.
    commands = swapped;
  }
  return header + commands;
}

// Gives the table alone, with no slices after it. Entries take 20 bytes, or 32 in the 64-bit form;
// the shorter form keeps only the low 32 bits of offset and size.
std::string fatHeader(const std::vector<Architecture>& architectures, bool is64Bit, bool bigEndian,
                      std::optional<std::uint32_t> count) {
  std::string bytes =
      word32(is64Bit ? 0xCAFEBABF : 0xCAFEBABE, bigEndian) +
      word32(count.value_or(static_cast<std::uint32_t>(architectures.size())), bigEndian);
  for (const auto& arch : architectures) {
    bytes += word32(static_cast<std::uint32_t>(arch.cpuType), bigEndian) +
             word32(static_cast<std::uint32_t>(arch.cpuSubtype), bigEndian);
    if (is64Bit) {
      bytes += word64(arch.offset, bigEndian) + word64(arch.size, bigEndian) +
               word32(arch.align, bigEndian) + word32(0, bigEndian);
    } else {
      bytes += word32(static_cast<std::uint32_t>(arch.offset), bigEndian) +
               word32(static_cast<std::uint32_t>(arch.size), bigEndian) +
               word32(arch.align, bigEndian);
    }
  }
  return bytes;
}

// The length counts the 8-byte head as well, so 4 bytes of content give 12. Both words are
// big-endian whatever the image's order.
std::string blob(std::uint32_t magic, std::string_view content,
                 std::optional<std::uint32_t> length) {
  return word32(magic, true) +
         word32(length.value_or(static_cast<std::uint32_t>(8 + content.size())), true) +
         std::string(content);
}

std::string superBlob(std::uint32_t magic,
                      const std::vector<std::pair<std::uint32_t, std::string>>& blobs) {
  std::string index, body;
  // Offsets count from the start of the super blob, past 12 header bytes and 8 per index entry.
  // Blobs of 20 and 30 bytes land at 28 and 48, and `at` ends at 78, the total length.
  std::uint32_t at = static_cast<std::uint32_t>(12 + 8 * blobs.size());
  for (const auto& [type, bytes] : blobs) {
    index += word32(type, true) + word32(at, true);
    body += bytes;
    at += static_cast<std::uint32_t>(bytes.size());
  }
  return word32(magic, true) + word32(at, true) +
         word32(static_cast<std::uint32_t>(blobs.size()), true) + index + body;
}

}  // namespace testing_support::crafted
