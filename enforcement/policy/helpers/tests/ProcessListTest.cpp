/*
 * Checks the process list at three depths: the parser on single stat lines, the lookups on a small
 * process table written to a temporary directory, and the same lookups on the live system. The
 * fixture directory is passed as the last argument of the lookups; without it they read the real
 * table.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "enforcement/policy/helpers/ProcessList.h"
#include "testing/support/TempDir.h"

namespace {

TEST(ProcessListTest, ParsesStatLines) {
  const struct {
    const char* line;
    std::optional<qel::ProcessListEntry> entry;
  } cases[] = {
      {"42 (Finder) S 1 42 42 0 -1", qel::ProcessListEntry{42, 1, "Finder"}},
      // A name may hold ") " and spaces; the last ")" ends it.
      {"7 (a) b (c) R 3 7 7", qel::ProcessListEntry{7, 3, "a) b (c"}},
      {"9 () S 1 9", qel::ProcessListEntry{9, 1, ""}},
      {"42 (Finder) S", std::nullopt},  // cut off before the parent
      {"42 (Finder", std::nullopt},
      {"x (Finder) S 1 2", std::nullopt},
      {"", std::nullopt},
  };
  // Presence is asserted first because the fields are read through both optionals; a line that
  // rightly fails to parse has nothing more to compare.
  for (const auto& c : cases) {
    const auto parsed = qel::parseProcessStat(c.line);
    ASSERT_EQ(parsed.has_value(), c.entry.has_value()) << c.line;
    if (!parsed) continue;
    EXPECT_EQ(parsed->pid, c.entry->pid);
    EXPECT_EQ(parsed->parentPid, c.entry->parentPid);
    EXPECT_EQ(parsed->name, c.entry->name);
  }
}

TEST(ProcessListTest, FindsProcessesOfAFixtureTable) {
  testing_support::TempDir proc;
  testing_support::writeFile(proc / "12/stat", "12 (Finder) S 1 12 12 0");
  testing_support::writeFile(proc / "12/comm", "Finder\n");
  testing_support::writeFile(proc / "30/stat", "30 (finder) S 12 30 30 0");
  // Three entries must drop out without failing the list: a stat line that does not parse, a
  // directory not named by a number and a plain file. That leaves 12 and 30.
  testing_support::writeFile(proc / "31/stat", "31 (broken");
  testing_support::writeFile(proc / "self/stat", "99 (self) S 1 99");
  testing_support::writeFile(proc / "meminfo", "MemTotal: 1 kB");
  const auto list = qel::GetBSDProcessList(proc.path());
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  // Both 12 "Finder" and 30 "finder" match without regard to case; 12 is expected.
  EXPECT_EQ(qel::processIdForProcessName("FINDER", proc.path()), 12);
  EXPECT_EQ(qel::processIdForProcessName("Dock", proc.path()), -1);
  EXPECT_TRUE(qel::processRunning(30, proc.path()));
  EXPECT_FALSE(qel::processRunning(31, proc.path()));
  EXPECT_EQ(qel::processName(12, proc.path()), "Finder");
  EXPECT_EQ(qel::processName(77, proc.path()), "");
  // A missing table gives -1 for a lookup, the same as an unknown name; only the list itself tells
  // the two apart, by having no value.
  EXPECT_EQ(qel::processIdForProcessName("Finder", proc / "missing"), -1);
  EXPECT_FALSE(qel::GetBSDProcessList(proc / "missing").has_value());
}

TEST(ProcessListTest, SeesThisProcess) {
  EXPECT_TRUE(qel::processRunning(::getpid()));
  EXPECT_FALSE(qel::processName(::getpid()).empty());
  // Goes from id to name and back, so it needs process 1 to be visible with a readable name.
  EXPECT_EQ(qel::processIdForProcessName(qel::processName(1)), 1);
}

}  // namespace
