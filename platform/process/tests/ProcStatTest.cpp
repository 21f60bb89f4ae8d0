/*
 * Checks the parsers of /proc text on fixed lines, then the handle on a process against children
 * forked for it. The handle tests open the handle while the child lives, ask it, kill and reap the
 * child, and ask again. Where a child must first set itself up, a byte through a pipe tells the
 * parent that it has. The pid-reuse check runs in a grandchild, whose result comes up as an exit
 * status that the test turns into a pass, a failure or a skip.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/process/ProcStat.h"
#include "platform/process/ProcessHandle.h"

namespace platform {
namespace {

TEST(ProcStatTest, StatLinesAreReadFromTheLastParenthesis) {
  struct Case {
    std::string_view text;
    std::optional<std::string> name;
    pid_t ppid;
    unsigned long long startTime;
    // Rows that leave this out expect 0, the value for no controlling terminal; the 34816 of the
    // first row is 136 * 256, major 136 and minor 0.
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
    // A row without a name is one the parser must refuse. The assertion ends the test on a
    // mismatch, so the name is read below only where there is one.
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
  // Counted with the pid as field 1, user time is field 14 and system time field 15; the run of 1
  // to 8 starts at field 10, which puts 5 and 6 there.
  EXPECT_EQ(times->userTime, 5u);
  EXPECT_EQ(times->systemTime, 6u);
}

TEST(ProcStatTest, StatmGivesTheResidentPages) {
  // The second number is the resident count; a line without it, or with something else in its
  // place, gives nothing rather than 0.
  EXPECT_EQ(parseProcStatmResident("2500 1200 300 10 0 900 0\n"), 1200u);
  EXPECT_FALSE(parseProcStatmResident("2500"));
  EXPECT_FALSE(parseProcStatmResident("2500 x 300"));
  EXPECT_FALSE(parseProcStatmResident(""));
}

TEST(ProcStatTest, StatusGivesEffectiveIdsAndTheNoNewPrivilegesFlag) {
  const auto status =
      parseProcStatus("Name:\tsu\nUid:\t1000\t0\t0\t0\nGid:\t100\t5\t5\t5\nNoNewPrivs:\t1\n");
  ASSERT_TRUE(status);
  // The first number of a line is the real id and the second the effective one, so the two differ
  // here to show a mix-up.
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

// What the pid-reuse check reports from its own pid namespace.
enum PidReuse { kFactsRefused = 0, kFactsLent = 1, kSetupFailed = 2, kUnavailable = 77 };

// A child that names itself and waits to be killed; its pid once it has its name.
pid_t namedChild(const char* name) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_NAME, name);
    ::close(ready[0]);
    (void)!::write(ready[1], "r", 1);
    // The child must never return into the test's code, and pause() comes back after a handled
    // signal, hence the loop.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  // With the parent's own write end closed, a child that dies before writing makes this read
  // return 0 instead of waiting forever.
  const bool named = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  return named ? pid : -1;
}

// As process 1 of a new pid namespace, with its own /proc: a held process ends, the next
// process is given its pid, and the handle must not read that one's facts.
int reusePidInOwnNamespace() {
  // Mounts are made private first, so that the new /proc does not spread to the namespace this one
  // was copied from. That /proc is needed because the old one shows the pids of the outer
  // namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("proc", "/proc", "proc", 0, nullptr) != 0)
    return kUnavailable;
  const pid_t first = namedChild("first");
  if (first < 0) return kSetupFailed;
  auto held = ProcessHandle::open(first);
  // The handle must give the first process's facts while it lives; otherwise a refusal later on
  // would prove nothing.
  if (!held || !held->readProcEntry("stat") ||
      held->readProcEntry("stat")->find("(first)") == std::string::npos)
    return kSetupFailed;
  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  // The kernel gives the next process the pid after this one: if first is 2, 1 is written and the
  // next fork gets 2. The temporary stream is closed at the end of the statement, so the number is
  // written before that fork.
  std::ofstream("/proc/sys/kernel/ns_last_pid") << first - 1;
  const pid_t second = namedChild("second");
  // Read by bare pid, not through the handle, to show that the number now belongs to the second
  // process.
  const auto seen = readProcEntry(first, "stat");
  const bool reused = second == first && seen && seen->find("(second)") != std::string::npos;
  // Either one counts as a leak: facts read through the old handle, or the old process reported as
  // running.
  const bool lent = held->readProcEntry("stat").has_value() || held->running();
  ::kill(second, SIGKILL);
  ::waitpid(second, nullptr, 0);
  if (!reused) return kSetupFailed;
  return lent ? kFactsLent : kFactsRefused;
}

// The ids a pidfd tells are those the process's status shows, real and effective apart; a
// process reaped since tells none.
TEST(ProcessHandleTest, IdsAskedOfThePidfdAreThoseOfItsStatus) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a child with ids of its own";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    // Groups are changed first, since giving up effective uid 0 also gives up the right to set
    // them.
    if (::setresgid(4321, 4322, 4321) != 0 || ::setresuid(1234, 1235, 0) != 0) ::_exit(1);
    (void)!::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  auto held = ProcessHandle::open(child);
  ASSERT_TRUE(held);
  const auto ids = held->ids();
  const auto both = held->parentAndIds();
  // The status is read before the kill, as its /proc entry goes away once the child is reaped.
  const auto text = readProcEntry(child, "status");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Skipping waits until the child is reaped, so that no process is left behind.
  if (!ids) GTEST_SKIP() << "this kernel tells no ids through a pidfd (Linux 6.13 on)";
  ASSERT_TRUE(text);
  const auto status = parseProcStatus(*text);
  ASSERT_TRUE(status);
  EXPECT_EQ(ids->realUid, 1234u);
  EXPECT_EQ(ids->effectiveUid, 1235u);
  EXPECT_EQ(ids->realGid, 4321u);
  EXPECT_EQ(ids->effectiveGid, 4322u);
  EXPECT_EQ(ids->effectiveUid, status->effectiveUid);
  EXPECT_EQ(ids->effectiveGid, status->effectiveGid);
  // Asked with its parent in one question, it tells the same.
  ASSERT_TRUE(both && both->ids);
  EXPECT_EQ(both->parent, ::getpid());
  EXPECT_EQ(both->ids->realUid, 1234u);
  EXPECT_EQ(both->ids->effectiveUid, 1235u);
  EXPECT_EQ(both->ids->realGid, 4321u);
  EXPECT_EQ(both->ids->effectiveGid, 4322u);
  EXPECT_FALSE(held->ids()) << "a reaped process told ids";
  EXPECT_FALSE(held->parentAndIds()) << "a reaped process told its parent and ids";
}

// A process holds its pid until it is reaped: ended (a zombie) it no longer runs, but no other
// process can have its pid yet. Its parent is told until then too.
TEST(ProcessHandleTest, AProcessHoldsItsPidAndTellsItsParentUntilItIsReaped) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (;;) ::pause();
  }
  auto held = ProcessHandle::open(child);
  ASSERT_TRUE(held);
  const auto running = held->holdsPid();
  // An empty answer means that the kernel cannot tell, which is different from an answer of false.
  if (!running) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    GTEST_SKIP() << "this kernel tells nothing of a process through a pidfd (Linux 6.13 on)";
  }
  EXPECT_TRUE(*running);
  EXPECT_EQ(held->parentPid(), std::optional<pid_t>(::getpid()));
  ::kill(child, SIGKILL);
  siginfo_t ended{};
  // WNOWAIT waits for the end but leaves the child a zombie, so the next two checks see it ended
  // and not yet reaped; the waitpid() after them reaps it.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(held->running());
  EXPECT_EQ(held->holdsPid(), std::optional<bool>(true)) << "a zombie gave up its pid";
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_EQ(held->holdsPid(), std::optional<bool>(false)) << "a reaped process held its pid";
  EXPECT_EQ(held->parentPid(), std::nullopt) << "a reaped process told a parent";
  EXPECT_FALSE(held->parentAndIds()) << "a reaped process told a parent with its ids";
}

TEST(ProcessHandleTest, AReusedPidLendsNoFactsOfTheProcessGivenItLater) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a pid namespace whose next pid it chooses";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // CLONE_NEWPID applies to children made later, not to the caller, so a second fork is needed
    // to get process 1. Doing this in a forked child leaves the test's own process in its
    // namespaces.
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(kUnavailable);
    const pid_t init = ::fork();
    if (init == 0) ::_exit(reusePidInOwnNamespace());
    int status = 0;
    // A process 1 ended by a signal has no exit status to pass on, so it counts as a failed setup.
    if (init < 0 || ::waitpid(init, &status, 0) != init || !WIFEXITED(status))
      ::_exit(kSetupFailed);
    ::_exit(WEXITSTATUS(status));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Checked first, so that a machine that refuses the namespaces or mounts skips the test instead
  // of failing it.
  if (WEXITSTATUS(status) == kUnavailable)
    GTEST_SKIP() << "no pid and mount namespace of its own can be made here";
  EXPECT_NE(WEXITSTATUS(status), kSetupFailed) << "the pid was not handed on";
  EXPECT_EQ(WEXITSTATUS(status), kFactsRefused)
      << "the new process's facts were read as the old one's";
}

}  // namespace
}  // namespace platform
