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
#include "platform/endpointsecurity/linux/ProgramInterpreterCache.h"
#include "platform/io/UniqueFd.h"
#include "testing/support/TempDir.h"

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

// A program's loader as the cache answers it for the file's version at the moment of asking.
std::optional<std::string> cachedLoaderOf(ProgramInterpreterCache& cache,
                                          const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status {};
  if (!fd || ::fstat(fd.get(), &status) != 0) return std::nullopt;
  return cache.interpreterOf(fd.get(), FileVersion::of(status));
}

// Overwrites the file's bytes without replacing it: the same inode, and here the same size.
void rewriteInPlace(const std::filesystem::path& file, const std::string& bytes) {
  std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(ProgramInterpreterCacheTest, AChangedProgramIsReadAgainAndOnlySettledVersionsAreKept) {
  using namespace std::chrono_literals;
  constexpr auto kSettle = 5ms;
  testing_support::TempDir dir;
  const auto program = dir / "program";
  const auto first = elfNaming("/lib/loader-a.so");
  const auto second = elfNaming("/lib/loader-b.so");  // the same size
  ASSERT_EQ(first.size(), second.size());
  ProgramInterpreterCache cache(16, kSettle);

  // Just written: read, but not kept, since a rewrite in the same tick would keep its times.
  testing_support::writeFile(program, first);
  EXPECT_EQ(cachedLoaderOf(cache, program), "/lib/loader-a.so");
  EXPECT_EQ(cache.size(), 0u);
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

TEST(ProgramInterpreterCacheTest, AFullCacheStartsAgain) {
  ProgramInterpreterCache cache(2, std::chrono::nanoseconds(0));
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
