/*
 * Runs real child processes and compares the verdict on each with the expected failure code.
 * Sleeper forks and executes a program and returns once it sleeps or, if traced, has stopped, so
 * the check sees a settled process. The fixture copies a sleeping program into a test root or a
 * folder outside it, writes the trusted list and runs checkPeer. Tests about loaded code run a
 * probe program instead, whose argument picks what it does.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "platform/codesign/CodeObject.h"
#include "platform/codesign/CodeRequirement.h"
#include "testing/support/TestRoot.h"

namespace {

using Code = platform::CodeSignError::Code;

// The failure's code, or nothing when the check passed.
std::optional<Code> failure(const std::expected<void, platform::CodeSignError>& result) {
  // A pass gives nothing, so comparing with a code also fails the test when a check passes that
  // should have refused.
  if (result) return std::nullopt;
  return result.error().code;
}

// How a sleeping peer is started.
struct Start {
  // The seconds that the copied sleep program waits. Tests that start the probe put its mode here
  // instead.
  std::vector<std::string> arguments = {"30"};
  // The child's complete environment. Nothing of the test's own is passed on, so a loader variable
  // set for the test run cannot disturb a verdict.
  std::vector<std::string> environment;
  bool traced = false;
  // Started by this user instead of root (the program may still be set-id).
  std::optional<uid_t> user;
};

// A program that runs until killed, started from a given file.
class Sleeper {
 public:
  // Takes start by value because execve needs writable character pointers, and these point into
  // the strings of this copy.
  explicit Sleeper(const std::filesystem::path& program, Start start = {}) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // Must come before the exec, since it is the exec that then stops the child with a signal.
      // The waitpid below collects that stop.
      if (start.traced) ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      // Groups first, user last: once the user id is given up, the process no longer has the right
      // to change its groups.
      if (start.user && (::setgroups(0, nullptr) != 0 ||
                         ::setresgid(*start.user, *start.user, *start.user) != 0 ||
                         ::setresuid(*start.user, *start.user, *start.user) != 0))
        ::_exit(126);
      std::vector<char*> envp;
      for (auto& entry : start.environment) envp.push_back(entry.data());
      envp.push_back(nullptr);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (auto& argument : start.arguments) argv.push_back(argument.data());
      argv.push_back(nullptr);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    if (start.traced) {
      int status = 0;
      ::waitpid(pid_, &status, 0);  // stopped at its exec
    } else {
      // Until the exec is done, the child still runs this test's program; once it sleeps, its
      // new environment and everything it loaded are in place too. A loaded machine may take
      // long to get there, and checking earlier would judge the code before it was put there.
      for (int tries = 0; tries < 24000 && !asleepIn(program); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // SIGKILL also ends a process that is stopped under trace, and the wait leaves no zombie behind.
  ~Sleeper() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Only the pid is known here. Without a handle, stillRunning falls back to signalling the pid.
  platform::PeerCredentials peer() const { return {.pid = pid_}; }

 private:
  // Both conditions are needed: the forked child could sleep while it still runs the test's
  // program, and the new program could still be loading its libraries. An unreadable link gives an
  // empty path and so counts as not there yet.
  bool asleepIn(const std::filesystem::path& program) const {
    std::error_code error;
    if (std::filesystem::read_symlink(path("exe"), error) != program) return false;
    std::ifstream stat(path("stat"));
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state letter stands two places after the last parenthesis, as in "42 (zvsleep) S".
    // Searching from the end copes with a parenthesis in the name.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
  }
  std::filesystem::path path(const char* entry) const {
    return std::filesystem::path("/proc") / std::to_string(pid_) / entry;
  }
  pid_t pid_ = -1;
};

// Programs installed below root in the agent's folder count as installed; those in outside can
// only be accepted through the trusted list or by name.
class CodeRequirementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running at all.
    if (auto why = testing_support::whyCallerCheckCannotRun()) GTEST_SKIP() << *why;
  }

  // The mode is set after the copy, so neither the source's mode nor the umask decides it.
  std::filesystem::path install(const std::filesystem::path& target, mode_t mode = 0755) {
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file("/bin/sleep", target,
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod(target.c_str(), mode);
    return target;
  }

  // Replaces the whole list. It is read again at every agent check, so the verdict on a process
  // that already runs can change.
  void trust(const std::string& text, mode_t mode = 0644) {
    const auto file = root / platform::CodeRequirement::kTrustedProgramsFile;
    testing_support::writeFile(file, text);
    ::chmod(file.c_str(), mode);
  }

  std::expected<void, platform::CodeSignError> check(
      const Sleeper& sleeper,
      const platform::CodeRequirement& requirement = platform::CodeRequirement::agentProgram()) {
    return requirement.checkPeer(sleeper.peer());
  }

  testing_support::TestRoot root;
  testing_support::TempDir outside;
};

TEST_F(CodeRequirementTest, SelfIsSeenAsTheKernelRunsIt) {
  auto self = platform::CodeObject::forSelf();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->executable(), std::filesystem::read_symlink("/proc/self/exe"));
  EXPECT_EQ(self->pid(), ::getpid());
  EXPECT_FALSE(self->executableHidden());
}

TEST_F(CodeRequirementTest, InstalledAndListedProgramsMeetTheAgentRequirement) {
  Sleeper installed(install(root / "usr/local/velmora/agent/bin/zvsleep"));
  EXPECT_TRUE(check(installed));
  const auto listed = install(outside / "zvsleep");
  Sleeper other(listed);
  // The same process is refused before the list names it and accepted afterwards, so the list
  // alone makes the difference.
  EXPECT_EQ(failure(check(other)), Code::requirementNotMet);
  // The comment, the empty line and the blanks around the path also exercise the list's parser.
  trust("# test programs\n\n  " + listed.string() + "  \n");
  EXPECT_TRUE(check(other));
}

TEST_F(CodeRequirementTest, ProgramsOthersCanChangeAreRefused) {
  Sleeper groupWritable(install(root / "usr/local/velmora/agent/zvsleep", 0775));
  EXPECT_EQ(failure(check(groupWritable)), Code::requirementNotMet);
  // The program itself has mode 0755 here. The open folder is what counts, because whoever can
  // write to it can put another file in the program's place.
  const auto folder = root / "usr/local/velmora/agent/open";
  const auto inOpenFolder = install(folder / "zvsleep");
  ::chmod(folder.c_str(), 0777);
  Sleeper inside(inOpenFolder);
  EXPECT_EQ(failure(check(inside)), Code::requirementNotMet);
}

TEST_F(CodeRequirementTest, ProgramReplacedAfterStartIsRefused) {
  const auto program = install(root / "usr/local/velmora/agent/zvsleep");
  Sleeper running(program);
  const auto replacement = install(root / "usr/local/velmora/agent/zvsleep.new");
  // The rename puts a new inode at the path while the process keeps running the old one. The
  // replacement is just as well placed and protected, so only the inode comparison can tell them
  // apart.
  std::filesystem::rename(replacement, program);
  EXPECT_EQ(failure(check(running)), Code::executableReplaced);
}

TEST_F(CodeRequirementTest, UnsafeOrMalformedTrustedListMakesTheRequirementUnusable) {
  Sleeper installed(install(root / "usr/local/velmora/agent/zvsleep"));
  // The content is valid, so the mode alone causes the refusal. The next list goes back to 0644,
  // so there the relative path alone does.
  trust("/usr/bin/true\n", 0666);
  EXPECT_EQ(failure(check(installed)), Code::requirementUnusable);
  trust("relative/program\n");
  EXPECT_EQ(failure(check(installed)), Code::requirementUnusable);
  EXPECT_TRUE(check(installed,
                    platform::CodeRequirement::program(root / "usr/local/velmora/agent/zvsleep")))
      << "a requirement that names its programs does not read the list";
}

TEST_F(CodeRequirementTest, LoaderInjectionAndTracingAreRefused) {
  const auto program = install(root / "usr/local/velmora/agent/zvsleep");
  // The variable's presence is enough, whatever it names; this library is one the program loads
  // anyway.
  Sleeper injected(program, {.environment = {"LD_PRELOAD=libc.so.6"}});
  EXPECT_EQ(failure(check(injected)), Code::loaderInjection);
  Sleeper traced(program, {.traced = true});
  EXPECT_EQ(failure(check(traced)), Code::processTraced);
}

// The status of a process speaks for its first thread only: a tracer attached to another thread
// of it shows there as nothing, and steers the process all the same.
TEST_F(CodeRequirementTest, ATracedThreadOtherThanTheFirstIsRefused) {
  // The pipe tells the parent that the second thread exists. Without it the task folder might be
  // listed too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::thread second([&] {
      [[maybe_unused]] const auto written = ::write(ready[1], "x", 1);
      ::pause();
    });
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  pid_t second = 0;
  // The folder holds one entry per thread, and the first thread's id equals the pid, so the other
  // entry is the second thread.
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
    if (const auto tid = std::stoi(entry.path().filename()); tid != pid) second = tid;
  ASSERT_NE(second, 0);
  // Unlike an attach, a seize does not stop the thread, so the peer goes on running while it is
  // checked.
  ASSERT_EQ(::ptrace(PTRACE_SEIZE, second, nullptr, 0), 0);
  const auto checked = platform::CodeRequirement::agentProgram().checkPeer({.pid = pid});
  // The traced thread's end is this process's to collect before the process's.
  ::kill(pid, SIGKILL);
  ::waitpid(second, nullptr, __WALL);
  ::waitpid(pid, nullptr, 0);
  // Asserted only after the child is killed and collected, because a failing assertion leaves the
  // test at once and would leave the child behind.
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().code, Code::processTraced) << checked.error().description;
  // The message must name the second thread, which shows that the tracer was found there and not
  // on the first.
  EXPECT_NE(checked.error().description.find("Thread " + std::to_string(second)), std::string::npos)
      << checked.error().description;
}

// A preloaded library that renames its own LD_PRELOAD entry passes the variable check; what the
// process has loaded gives it away unless only root could have written the library. A library
// removed or replaced after it was loaded (as a package upgrade does, a copy renamed over it) is
// judged by the file the process mapped.
TEST_F(CodeRequirementTest, PreloadedLibraryThatHidesItsVariableIsJudgedByItsFile) {
  const auto program = install(root / "usr/local/velmora/agent/zvsleep");
  enum class After { nothing, removed, replaced };
  // The owner and modes describe the library that gets mapped. refusal is empty where the check
  // must pass.
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    mode_t folderMode;
    After after;
    std::optional<Code> refusal;
  };
  // Each refused row breaks one rule: the owner, the file's mode or the folder's mode. The last
  // three rows repeat these with a replaced file, where the refusal must survive the replacement.
  const Case cases[] = {
      {"a user's library", 65534, 0644, 0755, After::nothing, Code::untrustedCode},
      {"a group-writable library", 0, 0664, 0755, After::nothing, Code::untrustedCode},
      {"in a folder others can write", 0, 0644, 01777, After::nothing, Code::untrustedCode},
      {"installed by root", 0, 0644, 0755, After::nothing, std::nullopt},
      {"root's, removed after it was loaded", 0, 0644, 0755, After::removed, std::nullopt},
      {"root's, replaced after it was loaded", 0, 0644, 0755, After::replaced, std::nullopt},
      {"a user's, replaced after it was loaded", 65534, 0644, 0755, After::replaced,
       Code::untrustedCode},
      {"group-writable, replaced after it was loaded", 0, 0664, 0755, After::replaced,
       Code::untrustedCode},
      {"root's in a folder others can write, replaced", 0, 0644, 01777, After::replaced,
       Code::untrustedCode},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    // A fresh folder for each case, so no mode or leftover file carries over.
    testing_support::TempDir folder;
    const auto library = folder / "libhide.so";
    std::filesystem::copy_file(ZV_HIDE_PRELOAD, library);
    ASSERT_EQ(::chown(library.c_str(), item.owner, item.owner), 0);
    ASSERT_EQ(::chmod(library.c_str(), item.mode), 0);
    ASSERT_EQ(::chmod(folder.path().c_str(), item.folderMode), 0);
    // Returns once the program sleeps, so the library is mapped before it is removed or replaced
    // below.
    Sleeper hidden(program, {.environment = {"LD_PRELOAD=" + library.string()}});
    if (item.after == After::removed) std::filesystem::remove(library);
    if (item.after == After::replaced) {
      const auto copy = folder / "libhide.so.new";
      std::filesystem::copy_file(ZV_HIDE_PRELOAD, copy);
      // The copy is a root-owned 0644 file. Judged by it, the first two replaced cases that expect
      // a refusal would pass, so those show that the mapped file is the one judged.
      ASSERT_EQ(::chmod(copy.c_str(), 0644), 0);
      std::filesystem::rename(copy, library);
    }
    auto code = platform::CodeObject::forPeer(hidden.peer());
    ASSERT_TRUE(code) << code.error().description;
    // Were the variable still visible, the check would end in loaderInjection and say nothing
    // about the library.
    EXPECT_TRUE(code->loaderVariables().empty()) << "the library must hide its variable";
    const auto verdict = platform::CodeRequirement::agentProgram().check(*code);
    EXPECT_EQ(failure(verdict), item.refusal) << (verdict ? "" : verdict.error().description);
    if (!verdict) {
      EXPECT_NE(verdict.error().description.find(library.string()), std::string::npos);
    }
  }
}

TEST_F(CodeRequirementTest, CodeWrittenAtRunTimeIsRefused) {
  const auto probe = std::filesystem::path(ZV_LOADED_CODE_PROBE);
  // Names the probe outright, so the program passes in every mode and only its loaded code
  // decides.
  const auto requirement = platform::CodeRequirement::program(probe);
  struct Case {
    const char* mode;
    std::optional<Code> refusal;
    std::string_view text;
  };
  // "plain" is the control: the same program without run-time code must pass. The texts tell the
  // three refusals apart, since they share one code.
  const Case cases[] = {
      {"plain", std::nullopt, ""},
      {"anonymous", Code::untrustedCode, "memory that no file backs"},
      {"memfd", Code::untrustedCode, "a file that exists only in memory"},
      {"patched", Code::untrustedCode, "which was changed in memory"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.mode);
    Sleeper running(probe, {.arguments = {item.mode}});
    const auto verdict = check(running, requirement);
    EXPECT_EQ(failure(verdict), item.refusal) << (verdict ? "" : verdict.error().description);
    if (!verdict) {
      EXPECT_NE(verdict.error().description.find(item.text), std::string::npos);
    }
  }
}

// The loader ignores loader variables in a set-id program, so they refuse nobody there; what
// it loaded is still judged.
// A caller that is no agent program is refused on its program before its memory map is read,
// however large that map: the check costs a small part of what reading the map does.
TEST_F(CodeRequirementTest, AProgramThatIsNoAgentProgramIsRefusedBeforeItsMemoryMapIsRead) {
  // The list exists and names another program, so the refusal comes after a full read of the list.
  trust("/usr/local/bin/elsewhere\n");
  const Sleeper crowded(ZV_LOADED_CODE_PROBE, {.arguments = {"crowded"}});
  const auto requirement = platform::CodeRequirement::agentProgram();
  using Clock = std::chrono::steady_clock;
  auto started = Clock::now();
  // forPeer reads the mappings as well, which gives the time that a refusal is measured against.
  const auto whole = platform::CodeObject::forPeer(crowded.peer());
  const auto readWhole = Clock::now() - started;
  ASSERT_TRUE(whole);
  ASSERT_GT(whole->executableMappings().size(), 0u);
  // The best of three rounds counts, so a pause by the scheduler in one of them does not fail the
  // test.
  auto quickest = Clock::duration::max();
  for (int round = 0; round < 3; ++round) {
    started = Clock::now();
    const auto checked = requirement.checkPeer(crowded.peer());
    quickest = std::min(quickest, Clock::now() - started);
    EXPECT_EQ(failure(checked), Code::requirementNotMet);
  }
  // If reading the whole map takes 50 ms, the quickest refusal must take less than 5 ms.
  EXPECT_LT(quickest * 10, readWhole)
      << "refusing took " << std::chrono::duration<double>(quickest).count()
      << " s, reading the whole map " << std::chrono::duration<double>(readWhole).count() << " s";
}

TEST_F(CodeRequirementTest, LoaderVariablesOfSetIdProgramsAreNotHeldAgainstThem) {
  testing_support::TempDir folder;
  ::chmod(folder.path().c_str(), 0755);
  const auto probe = folder / "probe";
  std::filesystem::copy_file(ZV_LOADED_CODE_PROBE, probe);
  const auto requirement = platform::CodeRequirement::program(probe);
  const Start asUser{.environment = {"LD_LIBRARY_PATH=/nonexistent"}, .user = 65534};
  ::chmod(probe.c_str(), 0755);
  {
    // Without the set-id bit the same variable and user are refused. This is the counterpart to
    // the cases below.
    Sleeper plain(probe, asUser);
    EXPECT_EQ(failure(check(plain, requirement)), Code::loaderInjection);
  }
  ::chmod(probe.c_str(), 04755);
  // The file now has the set-user-id bit and the starting user is not its owner, so the exec
  // changes the effective uid and the kernel marks the process secure-execution.
  Sleeper setId(probe, asUser);
  auto code = platform::CodeObject::forPeer(setId.peer());
  ASSERT_TRUE(code) << code.error().description;
  EXPECT_TRUE(code->secureExecution());
  // The variable is still in the environment, so the pass below comes from the secure-execution
  // mark and not from its absence.
  EXPECT_FALSE(code->loaderVariables().empty());
  EXPECT_TRUE(requirement.check(*code));
  // Being set-id excuses only the variables: memory that was made executable at run time is
  // refused as in any other program.
  Sleeper setIdAnonymous(
      probe,
      {.arguments = {"anonymous"}, .environment = {"LD_LIBRARY_PATH=/nonexistent"}, .user = 65534});
  EXPECT_EQ(failure(check(setIdAnonymous, requirement)), Code::untrustedCode);
}

TEST_F(CodeRequirementTest, PinnedUidAndNamedPrograms) {
  const auto program = install(root / "usr/local/velmora/agent/zvsleep");
  Sleeper running(program);
  // The process was started without a user of its own and so runs as root, which makes uid 0 match
  // and 65534 fail.
  EXPECT_TRUE(check(running, platform::CodeRequirement::agentProgram().withUid(0)));
  EXPECT_EQ(failure(check(running, platform::CodeRequirement::agentProgram().withUid(65534))),
            Code::requirementNotMet);
  EXPECT_EQ(failure(check(running, platform::CodeRequirement::program("/usr/bin/sudo"))),
            Code::requirementNotMet);
  EXPECT_EQ(platform::CodeRequirement::program("/usr/bin/sudo").withUid(0).text(),
            "program \"/usr/bin/sudo\", uid 0");
}

// Threads of a peer end while it is checked: a thread that ended between being listed and being
// read traces nothing, so it never costs the peer its check.
TEST_F(CodeRequirementTest, APeerWhoseThreadsComeAndGoIsJudgedEveryTime) {
  const Sleeper churning(ZV_LOADED_CODE_PROBE, {.arguments = {"threads"}});
  const auto requirement = platform::CodeRequirement::program(ZV_LOADED_CODE_PROBE);
  int refused = 0;
  std::string last;
  // Many rounds, because a thread has to end in the short time between listing and reading for the
  // case to occur. Only the last refusal's text is kept, to explain a failure.
  for (int round = 0; round < 2000; ++round) {
    if (const auto verdict = requirement.checkPeer(churning.peer()); !verdict) {
      ++refused;
      last = verdict.error().description;
    }
  }
  EXPECT_EQ(refused, 0) << last;
}

TEST_F(CodeRequirementTest, ExitedPeerIsGone) {
  const pid_t child = ::fork();
  // The parent collects the child before the check, since an exited process that nobody has waited
  // for still has its /proc entry.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  auto code = platform::CodeObject::forPeer({.pid = child});
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().code, Code::processGone);
}

}  // namespace
