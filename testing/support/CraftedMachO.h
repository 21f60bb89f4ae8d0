#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Hand-made Mach-O bytes for the readers' edge cases: images with chosen load commands, fat
// headers, and code-signature blobs. Everything is returned as a byte string.
namespace testing_support::crafted {

void put32(std::string& bytes, std::size_t at, std::uint32_t value, bool bigEndian = false);
void put64(std::string& bytes, std::size_t at, std::uint64_t value, bool bigEndian = false);
std::string word32(std::uint32_t value, bool bigEndian = false);
std::string word64(std::uint64_t value, bool bigEndian = false);
// A 16-byte name field (no terminating zero when the name fills it).
std::string name16(std::string_view name);

struct Section {
  std::string name;
  std::string segment = "__TEXT";
  std::uint32_t offset = 0;
  std::uint64_t size = 0;
};

// A load command: its number and the bytes after its 8-byte head; `size` replaces the
// computed command size when set.
struct Command {
  std::uint32_t command;
  std::string body;
  std::optional<std::uint32_t> size;
};

Command segment64(std::string_view name, const std::vector<Section>& sections = {},
                  std::uint64_t fileOffset = 0, std::uint64_t fileSize = 0,
                  std::optional<std::uint32_t> declaredSections = std::nullopt);
Command segment32(std::string_view name, std::uint32_t vmaddr, std::uint32_t vmsize,
                  std::int32_t maxprot, std::int32_t initprot,
                  const std::vector<Section>& sections = {});
Command codeSignature(std::uint32_t dataOffset, std::uint32_t dataSize);

struct Image {
  std::int32_t cpuType = 0x0100000C;
  std::int32_t cpuSubtype = 0;
  std::uint32_t fileType = 2;
  std::vector<Command> commands;
  bool is64Bit = true;
  bool bigEndian = false;
  std::optional<std::uint32_t> numberOfCommands;
  std::optional<std::uint32_t> sizeOfCommands;
};
// The header and load commands, nothing after them.
std::string image(const Image& image);

struct Architecture {
  std::int32_t cpuType;
  std::int32_t cpuSubtype = 0;
  std::uint64_t offset;
  std::uint64_t size;
  std::uint32_t align = 12;
};
// A fat header with its records; big-endian unless told otherwise.
std::string fatHeader(const std::vector<Architecture>& architectures, bool is64Bit = false,
                      bool bigEndian = true, std::optional<std::uint32_t> count = std::nullopt);

// A code-signing blob: big-endian magic and length (which counts the 8-byte head).
std::string blob(std::uint32_t magic, std::string_view content,
                 std::optional<std::uint32_t> length = std::nullopt);
// A super blob with one index entry per blob, the blobs laid out after the index.
std::string superBlob(std::uint32_t magic,
                      const std::vector<std::pair<std::uint32_t, std::string>>& blobs);

}  // namespace testing_support::crafted
