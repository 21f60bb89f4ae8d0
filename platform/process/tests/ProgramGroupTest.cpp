// A set-group-id agent program run by a user starts other programs (the program again after an
// approval, the user's browser, a page or a folder): each starts without the program's group,
// as the user's own, with nothing of the agent's protection.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/process/CommandRunner.h"
#include "testing/support/TempDir.h"
#include "testing/support/UserPrograms.h"

namespace {

using testing_support::UserPrograms;

TEST(ProgramGroupTest, WhatASetGroupIdProgramStartsRunsWithoutItsGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs a set-group-id copy as uid 65534: needs root";
  testing_support::TempDir installed;
  const auto probe = UserPrograms::installSetGroupId(ZV_GROUP_PROBE, installed / "bin");
  testing_support::TempDir output;
  ASSERT_EQ(::chown(output.path().c_str(), 65534, 65534), 0);
  ::chmod(installed.path().c_str(), 0755);
  const auto ran = platform::runCommand({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                         "--clear-groups", probe.string(), output.path().string()});
  ASSERT_TRUE(ran) << ran.error();
  const auto group = std::to_string(UserPrograms::kGroup);
  EXPECT_EQ(ran->standardOutput, "Gid:\t65534\t" + group + "\t" + group + "\t" + group + "\n")
      << "the probe itself runs with the group" << ran->standardError;
  for (const char* started : {"runner", "detached"}) {
    SCOPED_TRACE(started);
    const auto status = testing_support::readFile(output / started);
    const auto line = status.find("\nGid:");
    ASSERT_NE(line, std::string::npos) << status;
    EXPECT_EQ(status.substr(line + 1, status.find('\n', line + 1) - line),
              "Gid:\t65534\t65534\t65534\t65534\n");
  }
}

}  // namespace
