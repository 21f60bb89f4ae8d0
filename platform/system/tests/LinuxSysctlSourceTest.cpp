/*
 * Checks that sysctl names are answered from plain Linux files. The tests lay out a temporary
 * folder tree, point a LinuxSysctlSource at it and compare raw bytes: strings end in a NUL,
 * numbers are in the host's byte order. A read goes from name to key path to value. Files are also
 * written between reads on one source, so a later read must see the new content. One test asks the
 * real host, and the last holds ScriptedSysctlSource to the same key paths and byte forms.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "platform/system/linux/LinuxSysctlSource.h"
#include "platform/system/scripted/ScriptedSysctlSource.h"
#include "testing/support/TempDir.h"

using namespace platform;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

LinuxSysctlSource::Sources sysctlSourcesIn(const TempDir& dir) {
  return {.system = {.kernelFolder = dir / "kernel",
                     .osRelease = {dir / "etc/os-release", dir / "usr/os-release"}},
          .memInfo = dir / "meminfo",
          .cpuFolder = dir / "cpu",
          .dmiFolder = dir / "dmi"};
}

// The value read through the name's key path, as the sysctl reader reads it.
std::expected<std::string, int> read(SysctlSource& source, std::string_view name) {
  // Either step can fail, and the caller sees its errno the same way; without a key path no value
  // is asked for.
  const auto keys = source.keys(name);
  if (!keys) return std::unexpected(keys.error());
  return source.value(*keys);
}

template <typename T>
std::string bytesOf(T number) {
  // The width counts as well as the number: an int32 gives four bytes, so the same number given as
  // eight bytes compares unequal.
  std::string bytes(sizeof number, '\0');
  std::memcpy(bytes.data(), &number, sizeof number);
  return bytes;
}

std::string nulTerminated(std::string text) {
  // The NUL is part of the string's size, so a value that comes without it compares unequal.
  text.push_back('\0');
  return text;
}

}  // namespace

TEST(LinuxSysctlSourceTest, EachNameReadsItsFileInTheFormTheKernelGivesIt) {
  TempDir dir;
  writeFile(dir / "kernel/ostype", "Linux\n");
  writeFile(dir / "kernel/osrelease", "6.1.0-18-amd64\n");
  // Only the second of the two os-release paths exists at first, so the version 12 has to come
  // from the fallback.
  writeFile(dir / "usr/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
  writeFile(dir / "meminfo", "MemTotal:       16316412 kB\nMemFree:         1000 kB\n");
  // Four processors in two packages, and a folder that is no processor.
  for (const auto& [cpu, package] :
       {std::pair{"cpu0", "0"}, {"cpu1", "0"}, {"cpu2", "1"}, {"cpu3", "1"}})
    writeFile(dir / "cpu" / cpu / "topology/physical_package_id", std::string(package) + "\n");
  // If this folder were counted, its id 7 would make three packages instead of two.
  writeFile(dir / "cpu/cpufreq/topology/physical_package_id", "7\n");
  writeFile(dir / "dmi/product_name", "Standard PC (Q35 + ICH9, 2009)\n");
  LinuxSysctlSource source(sysctlSourcesIn(dir));

  // MemTotal is in kB, so 16316412 * 1024 = 16708005888 bytes are expected. The package ids 0, 0,
  // 1, 1 hold two distinct values, hence 2.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"kern.ostype", nulTerminated("Linux")},
      {"kern.osrelease", nulTerminated("6.1.0-18-amd64")},
      {"kern.osproductversion", nulTerminated("12")},
      {"hw.memsize", bytesOf<std::uint64_t>(16316412ull * 1024)},
      {"hw.packages", bytesOf<std::int32_t>(2)},
      {"hw.product", nulTerminated("Standard PC (Q35 + ICH9, 2009)")},
  };
  for (const auto& [name, bytes] : cases) EXPECT_EQ(read(source, name), bytes) << name;
  EXPECT_EQ(source.keys("hw.memsize"), (SysctlSource::KeyPath{6, 24}));
  EXPECT_EQ(source.keys("hw.product"), (SysctlSource::KeyPath{6, 27}));
  EXPECT_EQ(source.keys("hw.packages")->size(), 2u);

  // The first os-release found is the one read, even without a version (a rolling release).
  writeFile(dir / "etc/os-release", "NAME=Arch\n");
  // The file under usr still says 12, so the empty version shows that the search stopped at the
  // one under etc.
  EXPECT_EQ(read(source, "kern.osproductversion"), nulTerminated(""));
}

TEST(LinuxSysctlSourceTest, WhatCannotBeReadFailsWithItsErrno) {
  TempDir dir;
  LinuxSysctlSource source(sysctlSourcesIn(dir));
  // Nothing has been written yet, so no name has a file behind it.
  for (const auto* name : {"kern.ostype", "kern.osrelease", "kern.osproductversion", "hw.memsize",
                           "hw.packages", "hw.product"})
    EXPECT_EQ(read(source, name), std::unexpected(ENOENT)) << name;
  // A name or a key path that the source does not know fails just as a missing file does.
  EXPECT_EQ(source.keys("kern.hostname"), std::unexpected(ENOENT));
  EXPECT_EQ(source.value(std::vector<std::int32_t>{6, 99}), std::unexpected(ENOENT));

  // A name of nothing but white space counts as no name.
  writeFile(dir / "dmi/product_name", " \n");
  EXPECT_EQ(read(source, "hw.product"), std::unexpected(ENOENT));
  // A missing MemTotal line is ENOENT, while a line whose amount is no number is EINVAL.
  writeFile(dir / "meminfo", "MemFree: 12 kB\nSwapTotal: 4 kB\n");
  EXPECT_EQ(read(source, "hw.memsize"), std::unexpected(ENOENT));
  writeFile(dir / "meminfo", "MemTotal: lots kB\n");
  EXPECT_EQ(read(source, "hw.memsize"), std::unexpected(EINVAL));
  // This is 2^64 - 1: it still fits in 64 bits, but its product with 1024 does not, so the read
  // must fail instead of giving a wrapped size.
  writeFile(dir / "meminfo", "MemTotal: 18446744073709551615 kB\n");
  EXPECT_EQ(read(source, "hw.memsize"), std::unexpected(EOVERFLOW));
}

TEST(LinuxSysctlSourceTest, TheHostAnswersEveryName) {
  LinuxSysctlSource source;
  for (const auto* name : {"kern.ostype", "kern.osrelease", "hw.memsize", "hw.packages"}) {
    const auto value = read(source, name);
    // Has to stop the test on failure, because the next line dereferences the value.
    ASSERT_TRUE(value) << name << ": " << std::strerror(value.error());
    EXPECT_FALSE(value->empty());
  }
  EXPECT_EQ(*read(source, "kern.ostype"), nulTerminated("Linux"));
}

TEST(ScriptedSysctlSourceTest, GivesWhatTheTestSetUnderKnownAndOwnKeyPaths) {
  ScriptedSysctlSource source;
  // setString adds the NUL itself, setNumber stores the number's bytes, and set can store an errno
  // to be returned. A name that was never set, such as hw.memsize here, reads as ENOENT.
  source.setString("hw.product", "MacPro7,1");
  source.setNumber<std::int32_t>("test.number", 7);
  source.set("kern.ostype", std::unexpected(EPERM));
  EXPECT_EQ(source.keys("hw.product"), (SysctlSource::KeyPath{6, 27}));
  EXPECT_EQ(read(source, "hw.product"), nulTerminated("MacPro7,1"));
  EXPECT_EQ(read(source, "test.number"), bytesOf<std::int32_t>(7));
  EXPECT_EQ(read(source, "kern.ostype"), std::unexpected(EPERM));
  EXPECT_EQ(read(source, "hw.memsize"), std::unexpected(ENOENT));
}
