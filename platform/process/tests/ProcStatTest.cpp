#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/process/ProcStat.h"

namespace platform {
namespace {

TEST(ProcStatTest, StatLinesAreReadFromTheLastParenthesis) {
  struct Case {
    std::string_view text;
    std::optional<std::string> name;
    pid_t ppid;
    unsigned long long startTime;
    unsigned int ttyNr = 0;
  };
  const Case cases[] = {
      {"42 (bash) S 7 42 42 34816 42 4194304 1 2 3 4 5 6 7 8 20 0 1 0 123456 0 0\n", "bash", 7,
       123456, 34816},
      // A name holding ") " and spaces must not shift the fields.
      {"43 (a) b (c) R 9 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 99 0 0", "a) b (c", 9, 99},
      {"44 () S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5", "", 1, 5},
      // Cut off before the start time, or no closing parenthesis: nothing.
      {"45 (cut) S 1 1 1 0 -1 0 0", std::nullopt, 0, 0},
      {"46 (open S 1 1 1", std::nullopt, 0, 0},
      {"47 (x) S notanumber 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5", std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto stat = parseProcStat(c.text);
    ASSERT_EQ(stat.has_value(), c.name.has_value());
    if (!stat) continue;
    EXPECT_EQ(stat->name, *c.name);
    EXPECT_EQ(stat->ppid, c.ppid);
    EXPECT_EQ(stat->startTime, c.startTime);
    EXPECT_EQ(stat->ttyNr, c.ttyNr);
  }
  const auto times =
      parseProcStat("42 (bash) S 7 42 42 34816 42 4194304 1 2 3 4 5 6 7 8 20 0 1 0 123456 0 0");
  ASSERT_TRUE(times);
  EXPECT_EQ(times->userTime, 5u);
  EXPECT_EQ(times->systemTime, 6u);
}

TEST(ProcStatTest, StatmGivesTheResidentPages) {
  EXPECT_EQ(parseProcStatmResident("2500 1200 300 10 0 900 0\n"), 1200u);
  EXPECT_FALSE(parseProcStatmResident("2500"));
  EXPECT_FALSE(parseProcStatmResident("2500 x 300"));
  EXPECT_FALSE(parseProcStatmResident(""));
}

TEST(ProcStatTest, StatusGivesEffectiveIdsAndTheNoNewPrivilegesFlag) {
  const auto status =
      parseProcStatus("Name:\tsu\nUid:\t1000\t0\t0\t0\nGid:\t100\t5\t5\t5\nNoNewPrivs:\t1\n");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->realUid, 1000u);
  EXPECT_EQ(status->effectiveUid, 0u);
  EXPECT_EQ(status->effectiveGid, 5u);
  EXPECT_TRUE(status->noNewPrivileges);
  EXPECT_FALSE(parseProcStatus("Name:\tx\nUid:\t1\t1\t1\t1\n"));  // cut off before Gid
  EXPECT_FALSE(parseProcStatus("Uid:\tx\t1\nGid:\t1\t1\n"));
}

TEST(ProcStatTest, TheRunningProcessReadsAsItself) {
  const auto text = readProcEntry(::getpid(), "stat");
  ASSERT_TRUE(text);
  const auto stat = parseProcStat(*text);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->ppid, ::getppid());
  EXPECT_FALSE(readProcEntry(::getpid(), "no-such-entry"));
}

}  // namespace
}  // namespace platform
