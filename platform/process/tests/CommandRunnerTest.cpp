#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/process/CommandRunner.h"
#include "platform/process/DetachedProgram.h"
#include "testing/support/TempDir.h"

using namespace platform;
using namespace std::chrono_literals;

TEST(CommandRunnerTest, ReadsBothPipesAtOnceWithoutDeadlock) {
  // 4 MiB on each pipe: far beyond a pipe buffer, so reading one pipe at a time would hang.
  CommandOptions options;
  options.outputLimit = 8 << 20;
  auto result = runCommand(
      {"/bin/sh", "-c", "head -c 4194304 /dev/zero; head -c 4194304 /dev/zero >&2; exit 3"},
      options);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->exitedWith(3));
  EXPECT_EQ(result->standardOutput.size(), 4194304u);
  EXPECT_EQ(result->standardError.size(), 4194304u);
  EXPECT_EQ(result->standardOutputDropped, 0u);
}

// Output of any size goes straight to the caller's file and is not held; errors still come.
TEST(CommandRunnerTest, StandardOutputCanGoStraightToAFile) {
  testing_support::TempDir dir;
  const auto file = dir / "output";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  CommandOptions options;
  options.standardOutputDescriptor = fd;
  auto result =
      runCommand({"/bin/sh", "-c", "head -c 4194304 /dev/zero; echo said >&2; exit 4"}, options);
  ::close(fd);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->exitedWith(4));
  EXPECT_TRUE(result->standardOutput.empty());
  EXPECT_EQ(result->standardError, "said\n");
  EXPECT_EQ(std::filesystem::file_size(file), 4194304u);
}

TEST(CommandRunnerTest, KeepsEachStreamUpToItsLimitWithoutSplittingACharacter) {
  struct Case {
    const char* name;
    const char* script;  // writes to standard error
    std::size_t limit;
    std::string kept;
    std::size_t dropped;
  };
  const Case cases[] = {
      {"under the limit", "printf abc >&2", 3, "abc", 0},
      {"ASCII", "printf abcdef >&2", 4, "abcd", 2},
      // "é" is two bytes, "€" three, "𝄞" four: a cut inside one leaves it out whole.
      {"inside a two-byte character", "printf 'aé' >&2", 2, "a", 2},
      {"inside a three-byte character", "printf 'a€b' >&2", 3, "a", 4},
      {"inside a four-byte character", "printf 'ab𝄞' >&2", 5, "ab", 4},
      {"just after a character", "printf 'a€b' >&2", 4, "a€", 1},
      // Bytes that are not UTF-8 are cut where the limit falls.
      {"not UTF-8", "printf 'ab\\377\\377' >&2", 3, "ab\xff", 1},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    CommandOptions options;
    options.outputLimit = test.limit;
    auto result = runCommand({"/bin/bash", "-c", test.script}, options);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->standardError, test.kept);
    EXPECT_EQ(result->standardErrorDropped, test.dropped);
    EXPECT_EQ(result->standardOutputDropped, 0u);
  }
  // The default keeps 64 KiB of a flood, and the run still reads it to its end.
  auto flood = runCommand({"/bin/sh", "-c", "head -c 1048576 /dev/zero"});
  ASSERT_TRUE(flood.has_value());
  EXPECT_EQ(flood->standardOutput.size(), CommandOptions::kDefaultOutputLimit);
  EXPECT_EQ(flood->standardOutputDropped, 1048576u - CommandOptions::kDefaultOutputLimit);
  EXPECT_TRUE(flood->exitedWith(0));
}

TEST(CommandRunnerTest, ADrainAfterExitEndsTheRunThoughABackgroundChildHoldsThePipes) {
  CommandOptions options;
  options.timeout = 30s;
  options.drainAfterExit = 200ms;
  const auto start = std::chrono::steady_clock::now();
  auto result = runCommand({"/bin/sh", "-c", "sleep 30 & echo $!; exit 5"}, options);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(result->exitedWith(5));
  EXPECT_FALSE(result->timedOut);
  // Left running; the test ends it.
  const pid_t child = std::stoi(result->standardOutput);
  EXPECT_EQ(::kill(child, SIGKILL), 0);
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
  for (const char* script : {"sleep 300 & sleep 300",
                             // Closing both pipes must not let it slip past the time limit.
                             "exec >&- 2>&-; sleep 300"}) {
    SCOPED_TRACE(script);
    CommandOptions options;
    options.timeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    auto result = runCommand({"/bin/sh", "-c", script}, options);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->timedOut);
    EXPECT_EQ(result->terminatingSignal, SIGKILL);
    // Only tells a kill from a wait for the sleeps, however busy the machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 150s);
  }
}

TEST(CommandRunnerTest, MissingProgramIsAnErrorNotAResult) {
  EXPECT_FALSE(runCommand({"zv-no-such-program"}).has_value());
  EXPECT_FALSE(runCommand({"/nonexistent/tool"}).has_value());
  EXPECT_FALSE(runCommand({}).has_value());
}

TEST(CommandRunnerTest, TimeLimitWithGraceEndsEachKindOfCommand) {
  struct Case {
    const char* name;
    const char* script;  // says "ready" on its error pipe once its trap is set
    std::chrono::milliseconds grace;
    bool expectExit;  // ends by exiting 0, else by SIGKILL
    const char* expectOutput;
  };
  const Case cases[] = {
      // Prints its listing when asked to stop, as a well-behaved tool does; the long grace is
      // never waited out, as it exits on the request.
      {"exits on the request", "trap 'echo listing; exit 0' TERM; echo ready >&2; sleep 300 & wait",
       60s, true, "listing\n"},
      {"ignores the request",
       "trap '' TERM; echo started; echo ready >&2; while :; do sleep 1; done", 300ms, false,
       "started\n"},
      // Closing both pipes must not let it slip past the time limit: it would exit 0 at the end
      // of its sleep, untimed.
      {"closes its pipes early", "trap '' TERM; echo ready >&2; exec >&- 2>&-; sleep 300", 300ms,
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A request that came before the shell set its trap tells nothing (a busy machine can take
    // longer than the limit to start a shell): such a run is tried again with a longer limit.
    std::optional<CommandResult> result;
    for (auto limit = 300ms; limit <= 80s; limit *= 4) {
      CommandOptions options;
      options.timeout = limit;
      options.terminateGrace = c.grace;
      auto run = runCommand({"/bin/sh", "-c", c.script}, options);
      ASSERT_TRUE(run.has_value()) << run.error();
      result = *run;
      if (result->standardError.find("ready") != std::string::npos) break;
    }
    ASSERT_NE(result->standardError.find("ready"), std::string::npos)
        << "the shell never set its trap before its time limit";
    EXPECT_TRUE(result->timedOut);
    if (c.expectExit)
      EXPECT_TRUE(result->exitedWith(0));
    else
      EXPECT_EQ(result->terminatingSignal, SIGKILL);
    EXPECT_EQ(result->standardOutput, c.expectOutput);
  }
}

TEST(CommandRunnerTest, InputToACommandThatNeverReadsItDoesNotEndTheCaller) {
  // The command exits without reading: writing the rest would raise SIGPIPE in this process.
  CommandOptions options;
  options.standardInput = std::string(8 << 20, 'x');
  auto result = runCommand({"/bin/sh", "-c", "exec 0<&-; exit 4"}, options);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->exitedWith(4));
}

TEST(CommandRunnerTest, RunsAsAnotherUserWithThatUsersGroupsAndHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  auto nobody = userCredentials(65534);
  if (!nobody) GTEST_SKIP() << "no account with uid 65534: " << nobody.error();
  CommandOptions options;
  options.runAs = *nobody;
  options.addedEnvironment = {"HOME=/root"};
  auto result =
      runCommand({"/bin/sh", "-c", "id -u; id -g; id -G; echo $HOME; echo $USER"}, options);
  ASSERT_TRUE(result.has_value()) << result.error();
  std::string groups;
  for (gid_t group : nobody->groups) groups += (groups.empty() ? "" : " ") + std::to_string(group);
  EXPECT_EQ(result->standardOutput, "65534\n" + std::to_string(nobody->gid) + "\n" + groups + "\n" +
                                        nobody->home.string() + "\n" + nobody->name + "\n");
}

TEST(CommandRunnerTest, AFailedSwitchOfUserIsAStartError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root can switch to any user";
  UserCredentials other{::getuid() + 1, ::getgid(), {::getgid()}, "other", "/"};
  CommandOptions options;
  options.runAs = other;
  auto result = runCommand({"/bin/true"}, options);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("cannot switch to uid"), std::string::npos);
}

TEST(CommandRunnerTest, UserCredentialsOfAnIdWithoutAccountFail) {
  EXPECT_FALSE(userCredentials(3999999999u).has_value());
  auto root = userCredentials(0);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->name, "root");
}

// With children discarded, the kernel reaps a command before its status can be read: a failing
// command must not come back as a success.
TEST(CommandRunnerTest, ACommandWhoseEndCannotBeCollectedIsAnError) {
  struct sigaction discard {};
  discard.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ::sigaction(SIGCHLD, &discard, &previous);
  CommandOptions options;
  options.timeout = std::chrono::seconds(2);
  auto result = runCommand({"/bin/sh", "-c", "exit 3"}, options);
  ::sigaction(SIGCHLD, &previous, nullptr);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("Could not collect"), std::string::npos) << result.error();
}

TEST(CommandRunnerTest, DetachedProgramRunsWithItsArgumentsAndIsReaped) {
  testing_support::TempDir dir;
  const auto script = dir / "script";
  const auto output = dir / "output";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\nprintf '%s|' \"$@\" > \"" << output.string() << "\"\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms(0755));
  const int fd = ::open(script.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto started = startDetachedProgram(fd, script.string(), {"a b", "$(id)", ";"});
  ::close(fd);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  for (int i = 0; i < 200 && ::kill(*started, 0) == 0; ++i) ::usleep(10000);
  EXPECT_NE(::kill(*started, 0), 0) << "the reaper collected the program";
  std::ifstream in(output);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "a b|$(id)|;|");

  const int notExecutable = ::open("/etc/hostname", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(notExecutable, 0);
  auto refused = startDetachedProgram(notExecutable, "/etc/hostname", {});
  ::close(notExecutable);
  EXPECT_FALSE(refused.has_value());
}

// A descriptor another thread opened without close-on-exec (as std::filesystem::copy_file does)
// reaches neither kind of program; the inputs a command is given still do.
TEST(CommandRunnerTest, ADescriptorOpenedWithoutCloseOnExecReachesNoProgram) {
  const int opened = ::open("/etc/hostname", O_RDONLY);
  ASSERT_GE(opened, 0);
  // Far above what either child opens itself.
  const int leaked = ::fcntl(opened, F_DUPFD, 50);
  ::close(opened);
  ASSERT_GE(leaked, 50);
  const auto probe = [](const std::string& fds) {
    return "for fd in " + fds + "; do [ -e /proc/$$/fd/$fd ] && printf '%s ' $fd; done";
  };
  CommandOptions options;
  options.extraInputs[3] = "kept";
  const auto result = runCommand({"/bin/sh", "-c", probe("3 " + std::to_string(leaked))}, options);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->standardOutput, "3 ");

  testing_support::TempDir dir;
  const auto script = dir / "script";
  const auto output = dir / "output";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\n{ " << probe(std::to_string(leaked)) << "; echo; } > \"" << output.string()
        << "\"\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms(0755));
  const int fd = ::open(script.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto started = startDetachedProgram(fd, script.string(), {});
  ::close(fd);
  ::close(leaked);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  for (int i = 0; i < 200 && ::kill(*started, 0) == 0; ++i) ::usleep(10000);
  std::ifstream in(output);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "\n");
}
