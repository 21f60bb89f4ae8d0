#include <gtest/gtest.h>

#include "platform/process/CommandRunner.h"

using namespace platform;
using namespace std::chrono_literals;

TEST(CommandRunnerTest, ReadsBothPipesAtOnceWithoutDeadlock) {
  // 4 MiB on each pipe: far beyond a pipe buffer, so reading one pipe at a time would hang.
  auto result = runCommand(
      {"/bin/sh", "-c", "head -c 4194304 /dev/zero; head -c 4194304 /dev/zero >&2; exit 3"});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->exitedWith(3));
  EXPECT_EQ(result->standardOutput.size(), 4194304u);
  EXPECT_EQ(result->standardError.size(), 4194304u);
}

TEST(CommandRunnerTest, FeedsInputsAndKeepsSecretsOffTheCommandLine) {
  CommandOptions options;
  options.standardInput = std::string(200000, 'a');
  options.extraInputs[3] = "pass phrase";
  auto result = runCommand({"/bin/sh", "-c", "wc -c; cat <&3"}, options);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->standardOutput, "200000\npass phrase");
}

TEST(CommandRunnerTest, EnvironmentUmaskAndFolder) {
  CommandOptions options;
  options.addedEnvironment = {"ZV_SAMPLE=1"};
  options.removedEnvironment = {"HOME"};
  options.umask = 077;
  options.workingDirectory = "/";
  auto result =
      runCommand({"/bin/sh", "-c", "echo ${ZV_SAMPLE}-${HOME:-none}-$(umask)-$(pwd)"}, options);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->standardOutput, "1-none-0077-/\n");
}

TEST(CommandRunnerTest, TimesOutAndKillsTheWholeGroup) {
  CommandOptions options;
  options.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto result = runCommand({"/bin/sh", "-c", "sleep 30 & sleep 30"}, options);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->timedOut);
  EXPECT_EQ(result->terminatingSignal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(CommandRunnerTest, MissingProgramIsAnErrorNotAResult) {
  EXPECT_FALSE(runCommand({"zv-no-such-program"}).has_value());
  EXPECT_FALSE(runCommand({"/nonexistent/tool"}).has_value());
  EXPECT_FALSE(runCommand({}).has_value());
}
