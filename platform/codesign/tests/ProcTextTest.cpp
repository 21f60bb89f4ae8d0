#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>

#include "platform/codesign/linux/ProcText.h"

namespace {

using platform::ExecutableMapping;
using namespace platform::proc_text;
using namespace std::string_literals;

TEST(ProcTextTest, StatNamesMayHoldSpacesAndParentheses) {
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 4242 20 21";
  struct Case {
    std::string text;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"42 (sleep)" + tail, "sleep"},
      {"42 (a) (b) ) x)" + tail, "a) (b) ) x"},
      {"42 ()" + tail, ""},
      {"42 (cut off) S 1 2 3", std::nullopt},
      {"42 sleep S 1", std::nullopt},
      {"42 (sleep) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 notanumber 20", std::nullopt},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.text);
    const auto facts = parseStat(item.text);
    ASSERT_EQ(facts.has_value(), item.name.has_value());
    if (!facts) continue;
    EXPECT_EQ(facts->name, *item.name);
    EXPECT_EQ(facts->startTime, 4242u);
  }
}

TEST(ProcTextTest, TracerAndLoaderVariables) {
  EXPECT_EQ(parseTracerPid("Name:\tx\nTracerPid:\t317\nUid:\t0\n"), 317);
  EXPECT_EQ(parseTracerPid("Name:\tx\nTracerPid:\t0"), 0);
  EXPECT_EQ(parseTracerPid("Name:\tx\nTracerP"), std::nullopt) << "a cut-off status file";
  EXPECT_EQ(parseTracerPid("TracerPid:\tx\n"), std::nullopt);

  const auto environment =
      "HOME=/root\0LD_PRELOAD=/x.so\0XLD_AUDIT=1\0LD_LIBRARY_PATH\0"
      "LD_AUDIT=\0LD_LIBRARY_PATH=/tmp"s;
  EXPECT_EQ(parseLoaderVariables(environment),
            (std::vector<std::string>{"LD_PRELOAD", "LD_AUDIT", "LD_LIBRARY_PATH"}))
      << "a name without '=' or inside another is no variable";
  EXPECT_TRUE(parseLoaderVariables("").empty());
}

TEST(ProcTextTest, GroupIdsInTheKernelsOrder) {
  EXPECT_EQ(parseGroupIds("Uid:\t1000\t1000\t1000\t1000\nGid:\t1000\t64967\t64967\t64967\n"),
            (GroupIds{1000, 64967, 64967, 64967}));
  EXPECT_EQ(parseGroupIds("Gid:\t0\t0\t0\t0"), (GroupIds{}));
  EXPECT_EQ(parseGroupIds("Gid:\t1000\t64967\t64967\n"), std::nullopt) << "a cut-off line";
  EXPECT_EQ(parseGroupIds("Gid:\t1000\t64967\t64967\t64967\t7\n"), std::nullopt);
  EXPECT_EQ(parseGroupIds("Groups:\t27 1000\n"), std::nullopt) << "not the Gid line";
}

TEST(ProcTextTest, PidNamespaceDepthCountsTheNSpidLine) {
  EXPECT_EQ(parsePidNamespaceDepth("Pid:\t4242\nNSpid:\t4242\nNSpgid:\t4242\n"), 1u);
  EXPECT_EQ(parsePidNamespaceDepth("NSpid:\t4242\t7\t1\n"), 3u) << "two namespaces below";
  EXPECT_EQ(parsePidNamespaceDepth("NSpid:\t4242\t7"), 2u) << "the last line";
  EXPECT_EQ(parsePidNamespaceDepth("NSpid:\t\n"), std::nullopt) << "no pid";
  EXPECT_EQ(parsePidNamespaceDepth("NSpid:\t4242\tx\n"), std::nullopt);
  EXPECT_EQ(parsePidNamespaceDepth("Pid:\t4242\nNSpgid:\t4242\n"), std::nullopt)
      << "a kernel without the line";
}

TEST(ProcTextTest, ExecutableMappingsAndWhereTheirCodeComesFrom) {
  const std::string smaps =
      "55b31b40a000-55b31b40c000 r--p 00000000 fe:00 247134                     /usr/bin/cat\n"
      "Size:                  8 kB\n"
      "Anonymous:             0 kB\n"
      "55b31b40c000-55b31b411000 r-xp 00002000 fe:00 247134                     /usr/bin/cat\n"
      "Private_Dirty:         0 kB\n"
      "Anonymous:             0 kB\n"
      "VmFlags: rd ex mr mw me sd \n"
      "7f0000000000-7f0000001000 rwxp 00000000 00:00 0 \n"
      "Anonymous:             4 kB\n"
      "7f0000002000-7f0000003000 r-xp 00000000 00:01 2051                       /memfd:jit "
      "(deleted)\n"
      "7f0000004000-7f0000005000 r-xs 00000000 00:01 7                          /dev/zero "
      "(deleted)\n"
      "7f0000006000-7f0000007000 r-xp 00001000 fe:00 12                         "
      "/opt/my lib/libx.so (deleted)\n"
      "Private_Dirty:         8 kB\n"
      "Anonymous:             8 kB\n"
      "7f0000008000-7f0000009000 r-xp 00000000 00:00 0                          [stack]\n"
      "7f64a7029000-7f64a702b000 r-xp 00000000 00:00 0                          [vdso]\n"
      "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0                  [vsyscall]\n";
  const auto parsed = parseExecutableMappings(smaps);
  ASSERT_TRUE(parsed) << parsed.error();
  using Source = ExecutableMapping::Source;
  struct Expected {
    Source source;
    std::string path;
    bool deleted;
    std::optional<std::uint64_t> anonymousKiB;
  };
  const std::vector<Expected> expected = {
      {Source::file, "/usr/bin/cat", false, 0},
      {Source::anonymous, "", false, 4},
      {Source::memoryFile, "/memfd:jit", true, std::nullopt},
      {Source::memoryFile, "/dev/zero", true, std::nullopt},
      {Source::file, "/opt/my lib/libx.so", true, 8},
      {Source::anonymous, "[stack]", false, std::nullopt},
      {Source::kernel, "[vdso]", false, std::nullopt},
      {Source::kernel, "[vsyscall]", false, std::nullopt},
  };
  ASSERT_EQ(parsed->size(), expected.size());
  for (std::size_t index = 0; index < expected.size(); ++index) {
    SCOPED_TRACE(index);
    const auto& mapping = (*parsed)[index];
    EXPECT_EQ(mapping.source, expected[index].source);
    EXPECT_EQ(mapping.path, expected[index].path);
    EXPECT_EQ(mapping.deleted, expected[index].deleted);
    EXPECT_EQ(mapping.anonymousKiB, expected[index].anonymousKiB);
  }
  const auto& cat = parsed->front();
  EXPECT_EQ(cat.range, "55b31b40c000-55b31b411000");
  EXPECT_EQ(cat.deviceMajor, 0xfeu);
  EXPECT_EQ(cat.deviceMinor, 0u);
  EXPECT_EQ(cat.inode, 247134u);

  for (const char* malformed :
       {"7f00-7f01 r-xp 0 fe:00\n", "7f00 r-xp 0 fe:00 1 /x\n", "7f00-7f01 r-x 0 fe:00 1 /x\n",
        "7f00-7f01 r-xp 0 fe00 1 /x\n", "7g00-7f01 r-xp 0 fe:00 1 /x\n"}) {
    EXPECT_FALSE(parseExecutableMappings(malformed)) << malformed;
  }
  EXPECT_TRUE(parseExecutableMappings("")->empty());
}

std::string auxv(std::initializer_list<std::pair<unsigned long, unsigned long>> entries) {
  std::string bytes;
  for (const auto& [type, value] : entries) {
    bytes.append(reinterpret_cast<const char*>(&type), sizeof type);
    bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
  }
  return bytes;
}

TEST(ProcTextTest, SecureExecutionComesFromTheAuxiliaryVector) {
  EXPECT_EQ(parseSecureExecution(auxv({{AT_PAGESZ, 4096}, {AT_SECURE, 1}, {AT_NULL, 0}})), true);
  EXPECT_EQ(parseSecureExecution(auxv({{AT_SECURE, 0}, {AT_NULL, 0}})), false);
  EXPECT_EQ(parseSecureExecution(auxv({{AT_PAGESZ, 4096}, {AT_NULL, 0}, {AT_SECURE, 1}})),
            std::nullopt)
      << "nothing counts after the end marker";
  EXPECT_EQ(parseSecureExecution(auxv({{AT_SECURE, 1}}).substr(0, 12)), std::nullopt);
  EXPECT_EQ(parseSecureExecution(""), std::nullopt);
}

}  // namespace
