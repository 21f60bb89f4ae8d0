#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/process/linux/PgrepProcessLister.h"
#include "testing/support/TempDir.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

std::string ownProcessName() {
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace

TEST(ProcessListerTest, PgrepFindsThisTestByItsExactNameOnly) {
  // A time limit no loaded machine reaches: pgrep reads every process's name.
  PgrepProcessLister lister(PgrepProcessLister::kDefaultProgram, 2min);
  const auto name = ownProcessName();
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(lister.isRunning(name), true);
  // Exact names only: a prefix of a running name is no match.
  EXPECT_EQ(lister.isRunning(name.substr(0, name.size() - 1)), false);
  EXPECT_EQ(lister.isRunning("-no-such-program-"), false);
}

TEST(ProcessListerTest, AToolThatCannotAnswerIsAnErrorNeverANoOrAYes) {
  testing_support::TempDir folder;
  const auto script = [&](const std::string& name, const std::string& body) {
    const auto path = folder.path() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  };
  struct Case {
    std::filesystem::path program;
    std::string error;
  };
  const std::vector<Case> cases = {
      {folder.path() / "missing", "missing"},
      {script("usage", "exit 2"), "exited with status 2"},
      {script("killed", "kill -9 $$"), "signal 9"},
      // Output on both pipes is drained, and the time limit still ends a tool that hangs.
      {script("hangs", "head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; sleep 30"),
       "timed out"},
  };
  for (const auto& [program, error] : cases) {
    PgrepProcessLister lister(program, 500ms);
    const auto answer = lister.isRunning("Safari");
    ASSERT_FALSE(answer.has_value()) << program;
    EXPECT_NE(answer.error().find(error), std::string::npos) << answer.error();
  }
}
