#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/endpointsecurity/linux/ElfInterpreter.h"
#include "platform/endpointsecurity/linux/ProgramKindCache.h"
#include "platform/endpointsecurity/linux/SystemLoaders.h"
#include "platform/io/UniqueFd.h"
#include "testing/support/TempDir.h"

namespace platform::es {
namespace {

// This machine's own ELF machine number, read from a program that runs here.
std::uint16_t hostMachine() {
  std::ifstream in("/bin/true", std::ios::binary);
  char header[20] = {};
  in.read(header, sizeof header);
  return static_cast<std::uint16_t>(static_cast<unsigned char>(header[18]) |
                                    static_cast<unsigned char>(header[19]) << 8);
}

struct ElfShape {
  std::uint16_t entryCount = 1;
  std::uint64_t interpSize = 0;  // 0: the name's own size
  std::uint16_t type = ET_DYN;
  std::uint16_t machine = hostMachine();
  std::uint16_t entrySize = 56;
};

// A little-endian 64-bit ELF header with one program header at offset 64 naming `loader`.
std::string elfNaming(std::string loader, ElfShape shape = {}) {
  const auto entryCount = shape.entryCount;
  const auto interpSize = shape.interpSize;
  std::string bytes(64 + 56, '\0');
  std::memcpy(bytes.data(),
              "\x7f"
              "ELF\x02\x01\x01",
              7);
  const auto put = [&bytes](std::size_t at, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
  };
  put(16, shape.type, 2);
  put(18, shape.machine, 2);
  put(32, 64, 8);               // program header table offset
  put(54, shape.entrySize, 2);  // entry size
  put(56, entryCount, 2);       // entry count
  put(64, 3, 4);                // PT_INTERP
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
      {"an executable", elfNaming("/lib/ld.so", {.type = ET_EXEC}), "/lib/ld.so"},
      {"too many headers", elfNaming("/lib/ld.so", {.entryCount = 60000}), std::nullopt},
      {"segment past the end", elfNaming("/lib/ld.so", {.interpSize = 4000}), std::nullopt},
      {"no terminating NUL", elfNaming("/lib/ld.so", {.interpSize = 5}), std::nullopt},
      // What the kernel refuses before it opens a loader must not name one: the exec fails.
      {"a relocatable object", elfNaming("/lib/ld.so", {.type = ET_REL}), std::nullopt},
      {"a core file", elfNaming("/lib/ld.so", {.type = ET_CORE}), std::nullopt},
      {"another machine's code", elfNaming("/lib/ld.so", {.machine = EM_SPARCV9}), std::nullopt},
      {"headers of another size", elfNaming("/lib/ld.so", {.entrySize = 64}), std::nullopt},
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

ProgramKind kindOf(const std::string& file) {
  return programKind([&file](std::uint64_t offset, std::size_t size) -> std::optional<std::string> {
    if (offset > file.size()) return std::string();
    return file.substr(offset, size);
  });
}

std::string contentsOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A program runs as itself when the kernel loads it as ELF, with or without a loader; a script
// hands over to its interpreter.
TEST(ElfInterpreterTest, OnlyAnElfProgramRunsAsItself) {
  const auto dynamic = contentsOf("/bin/true");
  UniqueFd self(::open("/bin/true", O_RDONLY | O_CLOEXEC));
  const auto loader = contentsOf(programInterpreterOfFile(self.get()).value_or(""));
  EXPECT_TRUE(kindOf(dynamic).elf);
  EXPECT_TRUE(kindOf(contentsOf(ZV_STATIC_PROGRAM)).elf);
  EXPECT_TRUE(kindOf(loader).elf);
  EXPECT_FALSE(kindOf("#!/bin/sh\nexit 0\n").elf);
  EXPECT_FALSE(kindOf(dynamic.substr(0, 16)).elf) << "cut before its program headers";
}

// Every loader installed here is one by what it is; so is a copy of one, and not a copy cut short
// of its tables.
TEST(ElfInterpreterTest, EveryInstalledLoaderIsKnownAsOne) {
  int found = 0;
  for (const auto& name : SystemLoaders::distributionNames()) {
    UniqueFd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) continue;
    ++found;
    const auto kind = programKindOfFile(fd.get());
    EXPECT_TRUE(kind.loader) << name;
    EXPECT_EQ(kind.interpreter, std::nullopt) << name;
  }
  EXPECT_GT(found, 0);

  UniqueFd self(::open("/bin/true", O_RDONLY | O_CLOEXEC));
  const auto loader = contentsOf(programInterpreterOfFile(self.get()).value_or(""));
  ASSERT_GT(loader.size(), 4096u);
  EXPECT_TRUE(kindOf(loader).loader);
  EXPECT_FALSE(kindOf(loader.substr(0, 4096)).loader) << "cut before its dynamic section";
  EXPECT_FALSE(kindOf(elfNaming("/lib/ld.so")).loader);
}

// A program's loader as the cache answers it for the file's version at the moment of asking.
std::optional<std::string> cachedLoaderOf(ProgramKindCache& cache,
                                          const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status {};
  if (!fd || ::fstat(fd.get(), &status) != 0) return std::nullopt;
  return cache.kindOf(fd.get(), FileVersion::of(status)).interpreter;
}

// Overwrites the file's bytes without replacing it: the same inode, and here the same size.
void rewriteInPlace(const std::filesystem::path& file, const std::string& bytes) {
  std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(ProgramKindCacheTest, AChangedProgramIsReadAgainAndOnlySettledVersionsAreKept) {
  using namespace std::chrono_literals;
  // Long enough that a test thread held up under load rarely crosses it between a write and
  // the next read; where it does, "not kept yet" cannot be asked of the cache.
  constexpr auto kSettle = 100ms;
  testing_support::TempDir dir;
  const auto program = dir / "program";
  const auto first = elfNaming("/lib/loader-a.so");
  const auto second = elfNaming("/lib/loader-b.so");  // the same size
  ASSERT_EQ(first.size(), second.size());
  ProgramKindCache cache(16, kSettle);

  // Just written: read, but not kept, since a rewrite in the same tick would keep its times.
  const auto written = std::chrono::steady_clock::now();
  testing_support::writeFile(program, first);
  EXPECT_EQ(cachedLoaderOf(cache, program), "/lib/loader-a.so");
  if (std::chrono::steady_clock::now() - written < kSettle) {
    EXPECT_EQ(cache.size(), 0u);
  }
  std::this_thread::sleep_for(2 * kSettle);
  EXPECT_EQ(cachedLoaderOf(cache, program), "/lib/loader-a.so");
  EXPECT_EQ(cache.size(), 1u);

  struct Change {
    const char* what;
    std::function<void()> apply;
    std::optional<std::string> loader;
  };
  const Change changes[] = {
      {"rewritten in place", [&] { rewriteInPlace(program, second); }, "/lib/loader-b.so"},
      {"replaced by a rename",
       [&] {
         testing_support::writeFile(dir / "next", first);
         std::filesystem::rename(dir / "next", program);
       },
       "/lib/loader-a.so"},
      {"replaced by a script",
       [&] {
         testing_support::writeFile(dir / "next", "#!/bin/sh\n");
         std::filesystem::rename(dir / "next", program);
       },
       std::nullopt},
      {"an ELF again, written over the script in place", [&] { rewriteInPlace(program, second); },
       "/lib/loader-b.so"},
      {"cut down to a script in place",
       [&] { std::ofstream(program, std::ios::trunc | std::ios::binary) << "#!/bin/sh\n"; },
       std::nullopt},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    change.apply();
    // Right after the change, and again once it has settled (and may be kept).
    EXPECT_EQ(cachedLoaderOf(cache, program), change.loader);
    std::this_thread::sleep_for(2 * kSettle);
    EXPECT_EQ(cachedLoaderOf(cache, program), change.loader);
    EXPECT_EQ(cachedLoaderOf(cache, program), change.loader);
  }
}

TEST(ProgramKindCacheTest, AFullCacheStartsAgain) {
  ProgramKindCache cache(2, std::chrono::nanoseconds(0));
  testing_support::TempDir dir;
  for (int i = 0; i < 3; ++i) {
    const auto program = dir / ("program" + std::to_string(i));
    testing_support::writeFile(program, elfNaming("/lib/ld-" + std::to_string(i) + ".so"));
    EXPECT_EQ(cachedLoaderOf(cache, program), "/lib/ld-" + std::to_string(i) + ".so");
  }
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace platform::es
