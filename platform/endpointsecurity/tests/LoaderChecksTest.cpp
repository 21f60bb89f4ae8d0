#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "platform/endpointsecurity/linux/ElfInterpreter.h"
#include "platform/endpointsecurity/linux/ExecStage.h"
#include "platform/endpointsecurity/linux/FanotifyClient.h"
#include "platform/endpointsecurity/linux/SystemLoaders.h"
#include "platform/io/UniqueFd.h"
#include "testing/support/Eventually.h"
#include "testing/support/ScratchTmpfs.h"
#include "testing/support/TempDir.h"

namespace platform::es {
namespace {

using namespace std::chrono_literals;

// Stacks as this kernel shows them for a thread waiting on a launch's answer.
constexpr const char* kOpensProgram =
    "[<0>] fanotify_handle_event+0xc54/0x1c40\n"
    "[<0>] fsnotify+0x519/0xfd0\n"
    "[<0>] do_dentry_open+0x166/0x440\n"
    "[<0>] path_openat+0x37a/0x13d0\n"
    "[<0>] do_open_execat+0x5d/0x120\n"
    "[<0>] alloc_bprm+0x20/0x220\n"
    "[<0>] do_execveat_common.isra.0+0xa9/0x1e0\n"
    "[<0>] __x64_sys_execve+0x34/0x50\n"
    "[<0>] do_syscall_64+0x71/0x290\n";
constexpr const char* kOpensLoader =
    "[<0>] fanotify_handle_event+0xc54/0x1c40\n"
    "[<0>] do_open_execat+0x5d/0x120\n"
    "[<0>] open_exec+0x26/0x60\n"
    "[<0>] load_elf_binary+0x20d/0x1930\n"
    "[<0>] bprm_execve+0x2ff/0x5b0\n"
    "[<0>] do_execveat_common.isra.0+0x1d4/0x1e0\n"
    "[<0>] __x64_sys_execve+0x34/0x50\n";

TEST(ExecStageTest, TheKernelsStackTellsAProgramsLoaderFromANewExec) {
  const struct Case {
    const char* what;
    std::string stack;
    ExecStage stage;
  } cases[] = {
      {"a new exec opening its program", kOpensProgram, ExecStage::OpensProgram},
      {"the ELF loader opening the program's loader", kOpensLoader, ExecStage::OpensProgramLoader},
      // A script's interpreter is opened by the script loader: a launch of its own.
      {"a script's interpreter",
       "[<0>] do_open_execat+0x5d/0x120\n[<0>] open_exec+0x26/0x60\n"
       "[<0>] load_script+0x1d1/0x220\n[<0>] bprm_execve+0x2ff/0x5b0\n",
       ExecStage::OpensProgram},
      {"no exec", "[<0>] hrtimer_nanosleep+0xc4/0x140\n[<0>] do_syscall_64+0x71/0x290\n",
       ExecStage::NotInExec},
      // The kernel shows no stack of a thread on a processor.
      {"nothing shown", "", ExecStage::Running},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(execStageOfStack(c.stack), c.stage);
  }
  if (!kernelStacksReadable()) GTEST_SKIP() << "This kernel shows no stacks to this process";
  EXPECT_EQ(execStageOfProcess(::getpid()), ExecStage::NotInExec);
}

// A system loader is a file at one of the loader names that only root can change; naming one
// makes no other file a loader.
TEST(SystemLoadersTest, OnlyFilesAtLoaderNamesThatOnlyRootChangesAreLoaders) {
  if (::geteuid() != 0) GTEST_SKIP() << "Loaders are root's files: the test needs root";
  testing_support::TempDir dir;
  const auto loader = dir / "ld.so";
  const auto writable = dir / "ld-writable.so";
  const auto elsewhere = dir / "other.so";
  for (const auto& file : {loader, writable, elsewhere}) {
    testing_support::writeFile(file,
                               "\x7f"
                               "ELF");
    ::chmod(file.c_str(), 0755);
  }
  ::chmod(writable.c_str(), 0777);
  std::filesystem::create_symlink(loader, dir / "ld-link.so");
  SystemLoaders loaders({loader.string(), writable.string(), (dir / "ld-link.so").string()});
  struct stat found {};
  ASSERT_EQ(::stat(loader.c_str(), &found), 0);
  const SystemLoaders::Identity identity{found.st_dev, found.st_ino};
  EXPECT_EQ(loaders.loaderNamed(loader.string()), identity);
  EXPECT_EQ(loaders.loaderNamed((dir / "ld-link.so").string()), identity);
  EXPECT_FALSE(loaders.loaderNamed(writable.string()));
  EXPECT_FALSE(loaders.loaderNamed(elsewhere.string()));
  // A loader given to a user is no loader any more.
  ASSERT_EQ(::chown(loader.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(loaders.loaderNamed(loader.string()));
  ASSERT_EQ(::chown(loader.c_str(), 0, 0), 0);
  EXPECT_EQ(loaders.loaderNamed(loader.string()), identity);
  // Replaced by a file of a user's.
  const auto replaced = dir / "ld.so.new";
  testing_support::writeFile(replaced,
                             "\x7f"
                             "ELF");
  ::chown(replaced.c_str(), 65534, 65534);
  std::filesystem::rename(replaced, loader);
  EXPECT_FALSE(loaders.loaderNamed(loader.string()));
}

// A program started by a child of this process that waits to exec it until told, so that its
// pid is known before its launch is.
class HeldLaunch {
 public:
  explicit HeldLaunch(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {
    std::vector<char*> argv;
    for (auto& argument : arguments_) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      char byte = 0;
      if (::read(go[0], &byte, 1) == 1) ::execv(argv[0], argv.data());
      ::_exit(126);
    }
    ::close(go[0]);
    go_ = go[1];
  }
  ~HeldLaunch() {
    if (go_ >= 0) ::close(go_);
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  HeldLaunch(const HeldLaunch&) = delete;
  HeldLaunch& operator=(const HeldLaunch&) = delete;

  pid_t pid() const { return pid_; }
  void start() {
    if (::write(go_, "x", 1) != 1) ADD_FAILURE() << "the child cannot be told to start";
    ::close(std::exchange(go_, -1));
  }
  // Its exit status once it has ended within `within`; nothing while it still runs.
  std::optional<int> exitStatus(std::chrono::milliseconds within) {
    testing_support::eventually(
        [&] {
          int status = 0;
          if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_)
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
          return status_.has_value();
        },
        within);
    return status_;
  }

 private:
  std::vector<std::string> arguments_;
  pid_t pid_ = -1;
  int go_ = -1;
  std::optional<int> status_;
};

// Launches on a tmpfs mounted for the test, with a copy of this machine's loader standing for
// the system's own and a program that names it. The stacks the client reads of chosen
// processes show them running (the kernel shows no stack of a thread on a processor) until
// they are released.
class LoaderStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kernelStacksReadable()) GTEST_SKIP() << "this kernel shows no stacks to this process";
    auto mounted = testing_support::ScratchTmpfs::mount();
    if (!mounted) GTEST_SKIP() << "fanotify loader test skipped: " << mounted.error();
    scratch = std::move(*mounted);
    const auto& dir = scratch->path();
    loader = dir / "ld.so";
    dynamic = dir / "dynamic";
    other = dir / "other";
    const auto program = testing_support::readFile("/bin/true");
    UniqueFd self(::open("/bin/true", O_RDONLY | O_CLOEXEC));
    const auto systemLoader = programInterpreterOfFile(self.get());
    ASSERT_TRUE(systemLoader);
    writeProgram(loader, testing_support::readFile(*systemLoader));
    ASSERT_LE(loader.string().size(), systemLoader->size());
    auto patched = program;
    const auto at = patched.find(*systemLoader + '\0');
    ASSERT_NE(at, std::string::npos);
    patched.replace(
        at, systemLoader->size(),
        loader.string() + std::string(systemLoader->size() - loader.string().size(), '\0'));
    writeProgram(dynamic, patched);
    writeProgram(other, program);
  }

  static void writeProgram(const std::filesystem::path& path, const std::string& bytes) {
    testing_support::writeFile(path, bytes);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  // A client whose decisions allow every launch but a loader started on its own; the answers to
  // the dynamic program wait `answerLate` on the reader. `processEventPause`: how long process
  // events are gathered after one woke the reader.
  void startClient(
      std::chrono::seconds deadline,
      std::chrono::milliseconds processEventPause = FanotifyOptions{}.processEventPause,
      std::chrono::milliseconds answerLate = {}) {
    FanotifyOptions options{{scratch->path().string()}};
    options.processEventPause = processEventPause;
    options.systemLoaders = std::vector<std::string>{loader.string()};
    options.execStageOf = [stacks = stacks](pid_t pid) -> std::optional<ExecStage> {
      {
        std::lock_guard lock(stacks->mutex);
        ++stacks->reads[pid];
        if (const auto shown = stacks->shown.find(pid); shown != stacks->shown.end())
          return shown->second;
      }
      return execStageOfProcess(pid);
    };
    auto made = FanotifyClient::create(
        [decided = decided, answerLate, dynamic = dynamic.string()](Client& self,
                                                                    const MessageRef& message) {
          if (message->eventType() != EventType::AuthExec) return;
          const bool loaderOnItsOwn = message->startsProgramLoader();
          const auto& launched = message->get<ExecEvent>()->target.executable.path;
          {
            std::lock_guard lock(decided->mutex);
            decided->launches[message->process().pid].push_back(launched);
          }
          if (launched == dynamic) std::this_thread::sleep_for(answerLate);
          self.respondAuthResult(message, loaderOnItsOwn ? AuthResult::Deny : AuthResult::Allow,
                                 false);
        },
        ClientOptions{deadline, 1024}, std::move(options));
    if (!made) GTEST_SKIP() << "fanotify loader test skipped: no fanotify client here";
    client = std::move(*made);
    const EventType events[] = {EventType::AuthExec};
    ASSERT_TRUE(client->subscribe(events));
  }

  // The stage the stacks of `pid` show until told otherwise; nothing: what the kernel shows.
  void showStage(pid_t pid, std::optional<ExecStage> stage) {
    std::lock_guard lock(stacks->mutex);
    if (stage)
      stacks->shown[pid] = *stage;
    else
      stacks->shown.erase(pid);
  }
  int stackReads(pid_t pid) {
    std::lock_guard lock(stacks->mutex);
    return stacks->reads[pid];
  }
  std::vector<std::string> decidedLaunches(pid_t pid) {
    std::lock_guard lock(decided->mutex);
    return decided->launches[pid];
  }

  struct Stacks {
    std::mutex mutex;
    std::map<pid_t, ExecStage> shown;
    std::map<pid_t, int> reads;
  };
  struct Decided {
    std::mutex mutex;
    std::map<pid_t, std::vector<std::string>> launches;
  };
  std::unique_ptr<testing_support::ScratchTmpfs> scratch;
  std::filesystem::path loader, dynamic, other;
  std::shared_ptr<Stacks> stacks = std::make_shared<Stacks>();
  std::shared_ptr<Decided> decided = std::make_shared<Decided>();
  std::unique_ptr<FanotifyClient> client;
};

// What the stacks of a process that has queued its loader's launch but not yet gone to sleep on
// it show: nothing while a processor runs it, and, read just as a processor takes it up again,
// the switch's frame alone, with no exec (Linux 6.18 showed it in 791 of 600,000 reads of a
// thread that shared its processor).
const struct NotYetAsleep {
  const char* what;
  ExecStage stage;
} kNotYetAsleep[] = {
    {"running", ExecStage::Running},
    {"taken up again", execStageOfStack("[<0>] __switch_to_asm+0x70/0x70\n")},
};

// Such a process's loader waits until its stack shows the ELF loader opening it, however long
// that takes within the launch's time, while other launches are decided; a loader started on its
// own is still decided as a launch of its own.
TEST_F(LoaderStackTest, AProgramsLoaderWaitsForItsProcessToSleepWhileOthersAreDecided) {
  startClient(60s);
  for (const auto& notYet : kNotYetAsleep) {
    SCOPED_TRACE(notYet.what);
    HeldLaunch launch({dynamic.string()});
    showStage(launch.pid(), notYet.stage);
    launch.start();
    ASSERT_TRUE(testing_support::eventually([&] { return stackReads(launch.pid()) >= 3; }, 30s))
        << "the loader was decided: " << ::testing::PrintToString(decidedLaunches(launch.pid()));

    HeldLaunch meanwhile({other.string()});
    meanwhile.start();
    EXPECT_EQ(meanwhile.exitStatus(30s), 0);
    EXPECT_EQ(launch.exitStatus(200ms), std::nullopt)
        << "the loader was decided while its process had not yet gone to sleep on it";

    showStage(launch.pid(), std::nullopt);
    EXPECT_EQ(launch.exitStatus(30s), 0);
    EXPECT_EQ(decidedLaunches(launch.pid()), std::vector<std::string>{dynamic.string()});
  }

  HeldLaunch direct({loader.string(), other.string()});
  direct.start();
  EXPECT_EQ(direct.exitStatus(30s), 126);
}

// The kernel reports a process's exit when its first thread ends while its others go on, as it
// reports to a service in a container (a pid namespace of its own) every exit of the machine by
// the process's pid outside, which may be one of the container's own: such a report, read
// between a launch's answer and its loader's event, is no exit of the process that launched, and
// its loader still runs with its program. (The exits are gathered for a second, and the answer
// waits until they are read.)
TEST_F(LoaderStackTest, AnExitReportedForAProcessThatStillRunsLeavesItsLoaderToItsProgram) {
  startClient(60s, 1s, 1500ms);
  // Started ticks of the process clock after the marks went in: no launch of a process that
  // was there before them.
  std::this_thread::sleep_for(100ms);
  HeldLaunch launch({ZV_THREAD_EXEC_PROBE, dynamic.string()});
  launch.start();
  EXPECT_EQ(launch.exitStatus(30s), 0);
  EXPECT_EQ(decidedLaunches(launch.pid()), std::vector<std::string>{dynamic.string()});
}

// Should the process never show its exec, its loader is decided as any launch once half its
// time has gone, while the decision still has the other half.
TEST_F(LoaderStackTest, ALoaderWhoseProcessNeverShowsItsExecIsDecidedInTime) {
  startClient(2s);
  for (const auto& notYet : kNotYetAsleep) {
    SCOPED_TRACE(notYet.what);
    HeldLaunch launch({dynamic.string()});
    showStage(launch.pid(), notYet.stage);
    launch.start();
    EXPECT_EQ(launch.exitStatus(30s), 126);
    EXPECT_EQ(decidedLaunches(launch.pid()),
              (std::vector<std::string>{dynamic.string(), loader.string()}));
  }
}

}  // namespace
}  // namespace platform::es
