/*
 * Checks that a program started through ChildProcess dies with the process that started it, and
 * that a program that cannot start makes the constructor throw.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "testing/support/ChildProcess.h"
#include "testing/support/Eventually.h"

namespace {

using testing_support::ChildProcess;

// Whether the process still runs (a zombie waiting for its reaper does not).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // In "42 (sleep) S 1" the state letter stands two places after the closing bracket.
  const auto state = line.find(") ");
  return state != std::string::npos && line[state + 2] != 'Z';
}

TEST(ChildProcessTest, ATestThatDiesTakesItsProgramsWithIt) {
  int pids[2];
  ASSERT_EQ(::pipe(pids), 0);
  const pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    // Stands for a test that crashes while its daemon runs.
    ChildProcess daemon({"/bin/sleep", "600"});
    const pid_t pid = daemon.pid();
    // The pid must leave through the pipe before SIGKILL, which runs no destructors, so
    // ChildProcess's own cleanup cannot be what ends the program.
    if (::write(pids[1], &pid, sizeof pid) != sizeof pid) ::_exit(1);
    ::raise(SIGKILL);
  }
  ::close(pids[1]);
  pid_t daemon = -1;
  ASSERT_EQ(::read(pids[0], &daemon, sizeof daemon), static_cast<ssize_t>(sizeof daemon));
  ::close(pids[0]);
  int status = 0;
  // Once reaped, the forked process is surely dead, and the wait for its program can begin.
  ASSERT_EQ(::waitpid(test, &status, 0), test);
  EXPECT_TRUE(testing_support::eventually([&] { return !running(daemon); }))
      << "the program of a dead test still runs";
  // Keeps a failed run from leaving the sleep behind for its 600 seconds.
  if (running(daemon)) ::kill(daemon, SIGKILL);
}

TEST(ChildProcessTest, AProgramThatCannotStartIsAnErrorAtOnce) {
  EXPECT_THROW(ChildProcess({"/nonexistent/program"}), std::runtime_error);
  ChildProcess echo({"/bin/echo", "started"});
  EXPECT_EQ(echo.readLine(), "started");
  const auto status = echo.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

}  // namespace
