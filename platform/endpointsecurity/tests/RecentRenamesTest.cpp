/*
 * Checks what RecentRenames answers when asked for the earlier names of a file now at a given
 * path. Both table tests build a fresh RecentRenames for each case, feed it renames or losses
 * stamped in milliseconds from a common start, then call namesSince with at(1) as the cut. The
 * first test compares the names told, the second only whether the answer is marked unknown. Times
 * are made up from a default Time, so no clock is read.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/endpointsecurity/linux/RecentRenames.h"

namespace platform::es {
namespace {

using Time = RecentRenames::Time;

// An object on file system `fileSystem` (8 bytes of id) with handle `handle`.
RecentRenames::Object object(const std::string& fileSystem, const std::string& handle) {
  // Ids must be at least 8 characters long: substr cuts longer ones, but a shorter one would shift
  // the handle forward.
  return fileSystem.substr(0, 8) + std::string(4, '\1') + handle;
}

const auto kFile = object("fs-one..", "file");
const auto kOther = object("fs-one..", "other");
const auto kFolder = object("fs-one..", "folder");
// Same handle as kFolder, so only the file system id tells the two apart.
const auto kElsewhere = object("fs-two..", "folder");

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// The names a launched file had while its launch waited come from the renames read since the
// launch queue was last read empty, in whatever order they were read.
TEST(RecentRenamesTest, EveryNameTheFileHadSinceIsTold) {
  const Time start{};
  const auto at = [&](int step) { return start + std::chrono::milliseconds(step); };
  struct Case {
    const char* what;
    std::vector<RecentRenames::Rename> renames;
    std::vector<std::string> others;
  };
  // Names are worked out backwards from /w/open/p. In the fourth case the folder rename at step 3
  // turns it into /w/x/p, and the file's own move at step 2 turns that into /w/deny/p; both are
  // expected.
  const Case cases[] = {
      {"moved out of a folder", {{kFile, false, "/w/deny/p", "/w/open/p", at(2)}}, {"/w/deny/p"}},
      {"moved twice",
       {{kFile, false, "/w/deny/p", "/w/mid/p", at(2)},
        {kFile, false, "/w/mid/p", "/w/open/p", at(3)}},
       {"/w/deny/p", "/w/mid/p"}},
      {"its folder renamed", {{kFolder, true, "/w/deny", "/w/open", at(2)}}, {"/w/deny/p"}},
      {"moved into a folder later renamed, read in that order",
       {{kFile, false, "/w/deny/p", "/w/x/p", at(2)}, {kFolder, true, "/w/x", "/w/open", at(3)}},
       {"/w/deny/p", "/w/x/p"}},
      {"another file moved", {{kOther, false, "/w/deny/q", "/w/open/q", at(2)}}, {}},
      {"read before the queue was last empty",
       {{kFile, false, "/w/deny/p", "/w/open/p", at(0)}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecentRenames renames;
    for (const auto& rename : c.renames) renames.add(rename);
    const auto names = renames.namesSince(at(1), kFile, "/w/open/p");
    EXPECT_FALSE(names.unknown);
    // Sorted on both sides, so the order in which names are told is not part of the check.
    EXPECT_EQ(sorted(names.others), sorted(c.others));
  }
}

TEST(RecentRenamesTest, NamesThatCannotBeToldAreUnknown) {
  const Time start{};
  const auto at = [&](int step) { return start + std::chrono::milliseconds(step); };
  struct Case {
    const char* what;
    std::function<void(RecentRenames&)> apply;
    bool unknown;
  };
  const Case cases[] = {
      {"reports lost since", [&](RecentRenames& r) { r.lost(at(2)); }, true},
      {"reports lost before", [&](RecentRenames& r) { r.lost(at(0)); }, false},
      {"the file moved from a folder not named here",
       [&](RecentRenames& r) {
         r.add({kFile, false, "", "/w/open/p", at(2)});
       },
       true},
      {"a folder of its file system moved from nowhere named",
       [&](RecentRenames& r) {
         r.add({kFolder, true, "", "/w/open", at(2)});
       },
       true},
      {"a folder of another file system so",
       [&](RecentRenames& r) {
         r.add({kElsewhere, true, "", "/v/x", at(2)});
       },
       false},
      {"more renames than are kept",
       [&](RecentRenames& r) {
         // One more than the limit of 4 set below; the renames concern kOther, so the unknown
         // answer comes from the overflow and not from kFile.
         for (int i = 0; i < 5; ++i) r.add({kOther, false, "/a", "/b", at(2)});
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecentRenames renames(4);
    c.apply(renames);
    EXPECT_EQ(renames.namesSince(at(1), kFile, "/w/open/p").unknown, c.unknown);
  }
  // Renames read before the queue was last empty are let go of, and losses with them.
  RecentRenames renames;
  renames.add({kFile, false, "/w/deny/p", "/w/open/p", at(2)});
  renames.lost(at(2));
  renames.forgetBefore(at(3));
  EXPECT_EQ(renames.size(), 0u);
  // Asks from at(1), before both the rename and the loss at at(2), so the cut alone would not hide
  // the loss: it must have been dropped.
  EXPECT_FALSE(renames.namesSince(at(1), kFile, "/w/open/p").unknown);
}

}  // namespace
}  // namespace platform::es
