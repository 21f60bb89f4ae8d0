#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "platform/endpointsecurity/linux/ElfInterpreter.h"
#include "platform/io/UniqueFd.h"

namespace platform::es {
namespace {

// A little-endian 64-bit ELF header with one program header at offset 64 naming `loader`.
std::string elfNaming(std::string loader, std::uint16_t entryCount = 1,
                      std::uint64_t interpSize = 0) {
  std::string bytes(64 + 56, '\0');
  std::memcpy(bytes.data(),
              "\x7f"
              "ELF\x02\x01\x01",
              7);
  const auto put = [&bytes](std::size_t at, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
  };
  put(32, 64, 8);          // program header table offset
  put(54, 56, 2);          // entry size
  put(56, entryCount, 2);  // entry count
  put(64, 3, 4);           // PT_INTERP
  put(64 + 8, bytes.size(), 8);
  put(64 + 32, interpSize ? interpSize : loader.size() + 1, 8);
  bytes += loader;
  bytes.push_back('\0');
  return bytes;
}

std::optional<std::string> interpreterOf(const std::string& file) {
  return programInterpreter(
      [&file](std::uint64_t offset, std::size_t size) -> std::optional<std::string> {
        if (offset > file.size()) return std::string();
        return file.substr(offset, size);
      });
}

TEST(ElfInterpreterTest, TheLoaderNameIsReadOnlyFromAWellFormedSegment) {
  struct Case {
    const char* what;
    std::string file;
    std::optional<std::string> loader;
  };
  const Case cases[] = {
      {"well formed", elfNaming("/lib64/ld-linux-x86-64.so.2"), "/lib64/ld-linux-x86-64.so.2"},
      {"a script", "#!/bin/sh\necho hi\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"too many headers", elfNaming("/lib/ld.so", 60000), std::nullopt},
      {"segment past the end", elfNaming("/lib/ld.so", 1, 4000), std::nullopt},
      {"no terminating NUL", elfNaming("/lib/ld.so", 1, 5), std::nullopt},
      {"cut header", elfNaming("/lib/ld.so").substr(0, 40), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(interpreterOf(c.file), c.loader);
  }
}

TEST(ElfInterpreterTest, ADynamicProgramOnThisMachineNamesItsLoader) {
  UniqueFd fd(::open("/bin/true", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  const auto loader = programInterpreterOfFile(fd.get());
  ASSERT_TRUE(loader);
  EXPECT_EQ(::access(loader->c_str(), X_OK), 0) << *loader;
}

}  // namespace
}  // namespace platform::es
