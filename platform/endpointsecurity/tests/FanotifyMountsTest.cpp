// Following mounts on real launches (fanotify on a tmpfs mounted for the test, a client that
// denies every file named "denied"): file systems mounted after the start are watched, in this
// namespace and in one a launch came from, stay free to be unmounted, and one mounted again on
// the device of one that ended is watched as well; through the kernel's mount reports and, where
// a system call filter refuses their calls, through the mount tables.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/endpointsecurity/linux/FanotifyClient.h"
#include "platform/endpointsecurity/linux/MountFolder.h"
#include "platform/endpointsecurity/linux/MountWatch.h"
#include "platform/io/UniqueFd.h"
#include "testing/support/Eventually.h"
#include "testing/support/RefusedMountCalls.h"
#include "testing/support/ScratchTmpfs.h"
#include "testing/support/TempDir.h"
#include "testing/support/TestRoot.h"

namespace platform::es {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether a program ran to a zero exit.
bool ranCleanly(const fs::path& program) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl(program.c_str(), program.c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

void placeProgram(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  testing_support::writeFile(path, bytes);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

// What went wrong, one line each; empty when all went as it should.
using Failures = std::vector<std::string>;

// The whole course, on a client watching a fresh tmpfs. `why` is set when it cannot run here.
Failures followsMounts(std::string& why) {
  Failures failures;
  const auto expect = [&](bool held, const std::string& what) {
    if (!held) failures.push_back(what);
  };
  auto scratch = testing_support::ScratchTmpfs::mount();
  if (!scratch) {
    why = scratch.error();
    return failures;
  }
  const fs::path dir = (*scratch)->path();
  const auto allowed = testing_support::readFile("/bin/true");
  auto client = FanotifyClient::create(
      [](Client& self, const MessageRef& message) {
        if (message->eventType() != EventType::AuthExec) return;
        const auto* exec = message->get<ExecEvent>();
        const bool denied = fs::path(exec->target.executable.path).filename() == "denied";
        self.respondAuthResult(message, denied ? AuthResult::Deny : AuthResult::Allow, false);
      },
      ClientOptions{10s, 1024}, FanotifyOptions{{dir.string()}});
  if (!client) {
    why = "no fanotify client here";
    return failures;
  }
  const EventType events[] = {EventType::AuthExec};
  expect((*client)->subscribe(events), "subscribing failed");
  const auto watched = [&] { return (*client)->watchedFileSystems(); };
  const auto before = watched();

  // Mounted here after the start, twice on one folder: the second one, which the kernel may give
  // the device number of the first, is watched as well; each unmounts while watched.
  const auto later = dir / "later";
  fs::create_directories(later);
  for (const auto* round : {"first", "second"}) {
    const std::string what = std::string("the ") + round + " tmpfs mounted later";
    if (::mount("tmpfs", later.c_str(), "tmpfs", MS_NODEV, "size=4m") != 0) {
      failures.push_back(what + " could not be mounted");
      return failures;
    }
    expect(testing_support::eventually([&] { return watched() > before; }), what + ": not watched");
    placeProgram(later / "denied", allowed);
    placeProgram(later / "allowed", allowed);
    expect(!ranCleanly(later / "denied"), what + ": a denied program ran from it");
    expect(ranCleanly(later / "allowed"), what + ": an allowed program did not run from it");
    // A launch's own event holds its file until the client is done with the launch: a moment.
    int unmounted = -1;
    testing_support::eventually([&] {
      unmounted = ::umount2(later.c_str(), 0);
      return unmounted == 0 || errno != EBUSY;
    });
    expect(unmounted == 0, what + ": could not be unmounted: " + std::strerror(errno));
    if (unmounted != 0) ::umount2(later.c_str(), MNT_DETACH);
    expect(testing_support::eventually([&] { return watched() == before; }),
           what + ": still watched once unmounted");
  }

  // Mounted in a namespace of its own by a process started from the watched tmpfs: watched
  // before it starts anything from there.
  placeProgram(dir / "sh", testing_support::readFile("/bin/sh"));
  placeProgram(dir / "denied", allowed);
  fs::create_directories(dir / "ns");
  for (const auto* name : {"ready", "go"}) ::mkfifo((dir / name).c_str(), 0600);
  UniqueFd readyEnd(::open((dir / "ready").c_str(), O_RDWR | O_CLOEXEC));
  UniqueFd goEnd(::open((dir / "go").c_str(), O_RDWR | O_CLOEXEC));
  const std::string script =
      "mount -t tmpfs x " + (dir / "ns").string() + " && cp " + (dir / "denied").string() + " " +
      (dir / "ns").string() + " && echo mounted > " + (dir / "ready").string() +
      " && read answer < " + (dir / "go").string() + " && exec " + (dir / "ns/denied").string();
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
      ::_exit(125);
    ::execl((dir / "sh").c_str(), "sh", "-c", script.c_str(), nullptr);
    ::_exit(127);
  }
  pollfd mounted{readyEnd.get(), POLLIN, 0};
  expect(::poll(&mounted, 1, 20000) == 1, "nothing was mounted in the other namespace");
  expect(testing_support::eventually([&] { return watched() > before; }),
         "the tmpfs mounted in another namespace is not watched");
  int status = 0;
  expect(::write(goEnd.get(), "go\n", 3) == 3 && ::waitpid(child, &status, 0) == child,
         "the other namespace's script did not end");
  expect(!(WIFEXITED(status) && WEXITSTATUS(status) == 0),
         "a denied program ran from a tmpfs mounted in another namespace");

  // Following waits for the kernel while nothing is mounted: it spends no processor time.
  const auto processorTime = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  };
  const auto busyBefore = processorTime();
  std::this_thread::sleep_for(500ms);
  expect(processorTime() - busyBefore < 100ms, "following mounts kept a processor busy");
  return failures;
}

TEST(FanotifyMountsTest, MountsMadeAfterTheStartAreWatchedAndStayFreeToBeUnmounted) {
  std::string why;
  const auto failures = followsMounts(why);
  if (!why.empty()) GTEST_SKIP() << "fanotify mounts test skipped: " << why;
  for (const auto& failure : failures) ADD_FAILURE() << failure;
}

// Where the kernel's mount calls are refused, the agent says so once and follows mounts through
// the mount tables, as well as through its reports.
TEST(FanotifyMountsTest, MountsAreFollowedThroughTheTablesWhereTheMountCallsAreRefused) {
  const auto text = testing_support::withMountCallsRefused([] {
    testing_support::LogCapture log;
    std::string why;
    const auto failures = followsMounts(why);
    if (!why.empty()) return "skip:" + why;
    std::string text;
    for (const auto& failure : failures) text += failure + "\n";
    const auto told = log->count("Mounts are not followed through the kernel's mount reports");
    if (told != 1) text += "the fallback was told " + std::to_string(told) + " times, not once\n";
    if (!log->contains("listmount: Operation not permitted")) text += "the line does not say why\n";
    for (const auto& line : log->lines())
      if (line.message.starts_with("Mounts are not followed") &&
          line.level != platform::LogLevel::Default)
        text += "the fallback was told at " + std::string(platform::logLevelName(line.level)) +
                ", not at notice\n";
    return text;
  });
  if (!text) GTEST_SKIP() << "fanotify mounts test skipped: system call filters cannot be set here";
  if (text->starts_with("skip:"))
    GTEST_SKIP() << "fanotify mounts test skipped: " << text->substr(5);
  EXPECT_EQ(*text, "");
}

// A file system mounted on the device number of one that has just ended is watched, even when it
// is found before the end of the other is reported: here in a namespace followed meanwhile. The
// kernel gives the lowest device number free, which another mount on the machine may take
// first: the two mounts are made again until the number is given again.
TEST(MountWatchTest, AFileSystemMountedOnTheDeviceOfOneThatEndedIsWatched) {
  auto scratch = testing_support::ScratchTmpfs::mount();
  if (!scratch) GTEST_SKIP() << "mount watch test skipped: " << scratch.error();
  const fs::path dir = (*scratch)->path();
  std::set<dev_t> watched;
  std::vector<dev_t> found;
  MountFindings findings;
  findings.watched = [&](dev_t device) { return watched.contains(device); };
  findings.mounted = [&](const FoundMount& mount) {
    struct stat status {};
    if (::fstat(mount.folder, &status) != 0) return;
    watched.insert(status.st_dev);
    found.push_back(status.st_dev);
  };
  findings.unmounted = [&](dev_t device) { watched.erase(device); };
  findings.ownChanged = [] {};
  MountWatch watch({dir.string()}, {}, std::move(findings));
  if (!watch.available() || watch.source() != MountWatch::Source::Reports)
    GTEST_SKIP() << "mount watch test skipped: the kernel reports no mounts here";
  watch.followOwn();

  // Another namespace, made before anything is mounted, so that nothing mounted here reaches it.
  const auto first = dir / "first";
  const auto second = dir / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  int go[2], done[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t other = ::fork();
  if (other == 0) {
    // "g" mounts the second file system, "u" unmounts it; each answered "y" once done.
    char byte = 0;
    const bool ready = ::unshare(CLONE_NEWNS) == 0 &&
                       ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    if (::write(done[1], ready ? "y" : "n", 1) != 1) ::_exit(1);
    while (::read(go[0], &byte, 1) == 1) {
      const bool did = byte == 'g'
                           ? ::mount("tmpfs", second.c_str(), "tmpfs", MS_NODEV, "size=1m") == 0
                           : ::umount2(second.c_str(), 0) == 0;
      if (::write(done[1], did ? "y" : "n", 1) != 1) ::_exit(1);
    }
    ::_exit(0);
  }
  struct Child {
    pid_t pid;
    ~Child() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } child{other};
  char answer = 0;
  ASSERT_TRUE(::read(done[0], &answer, 1) == 1 && answer == 'y');

  const auto told = [&](char word) {
    return ::write(go[1], &word, 1) == 1 && ::read(done[0], &answer, 1) == 1 && answer == 'y';
  };
  const auto secondThere = "/proc/" + std::to_string(other) + "/root" + second.string();
  constexpr int kAttempts = 200;
  struct stat mounted {};
  struct stat again {};
  int attempt = 0;
  for (; attempt < kAttempts; ++attempt) {
    if (attempt > 0) {
      ASSERT_TRUE(told('u'));
    }
    ASSERT_EQ(::mount("tmpfs", first.c_str(), "tmpfs", MS_NODEV, "size=1m"), 0);
    ASSERT_EQ(::stat(first.c_str(), &mounted), 0);
    for (int round = 0; round < 1200 && !watched.contains(mounted.st_dev); ++round)
      watch.waitAndFollow(100ms);
    ASSERT_TRUE(watched.contains(mounted.st_dev));
    // It ends; another is mounted in the other namespace, on its device once nothing else took
    // it meanwhile, and that namespace is followed before the end is read.
    ASSERT_EQ(::umount2(first.c_str(), 0), 0);
    ASSERT_TRUE(told('g'));
    ASSERT_EQ(::stat(secondThere.c_str(), &again), 0);
    if (again.st_dev == mounted.st_dev) break;
  }
  std::printf("the device number was given again at attempt %d of %d\n", attempt + 1, kAttempts);
  if (attempt == kAttempts)
    GTEST_SKIP() << "mount watch test skipped: the device number was not given again in "
                 << kAttempts << " attempts";
  found.clear();
  watch.follow(UniqueFd(::open(("/proc/" + std::to_string(other) + "/ns/mnt").c_str(),
                               O_RDONLY | O_CLOEXEC)),
               other);
  EXPECT_EQ(found, std::vector<dev_t>{again.st_dev});
}

// A mount's folder is reached as this namespace shows it, below kernel file systems too (which
// keep no lookup in memory), never through a link.
TEST(MountFolderTest, AFolderIsReachedAsMountedAndNeverThroughALink) {
  struct stat below {};
  if (::stat("/sys/kernel", &below) != 0) GTEST_SKIP() << "no /sys/kernel here";
  const auto onItsDevice = [&](int found) { return liesOnDevice(found, below.st_dev); };
  EXPECT_TRUE(openMountFolder(AT_FDCWD, 0, "/sys/kernel", onItsDevice));
  EXPECT_FALSE(openMountFolder(AT_FDCWD, 0, "/proc/self", [](int) { return true; }));
  EXPECT_FALSE(openMountFolder(AT_FDCWD, 0, "/sys/kernel", [](int) { return false; }));
}

// A mount's folder is never reached through a file system a process answers: a FUSE server that
// never answers, mounted over a folder above a watched mount, keeps no lookup waiting.
TEST(MountFolderTest, NoLookupWaitsForAFileSystemAProcessAnswers) {
  auto scratch = testing_support::ScratchTmpfs::mount();
  if (!scratch) GTEST_SKIP() << "mount folder test skipped: " << scratch.error();
  const fs::path dir = (*scratch)->path();
  const auto watched = dir / "above/watched";
  fs::create_directories(watched);
  ASSERT_EQ(::mount("tmpfs", watched.c_str(), "tmpfs", MS_NODEV, "size=1m"), 0);
  struct stat status {};
  ASSERT_EQ(::stat(watched.c_str(), &status), 0);
  UniqueFd server(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
  const auto options =
      "fd=" + std::to_string(server.get()) + ",rootmode=40000,user_id=0,group_id=0";
  if (!server || ::mount("silent", (dir / "above").c_str(), "fuse", MS_NODEV | MS_NOSUID,
                         options.c_str()) != 0) {
    ::umount2(watched.c_str(), MNT_DETACH);
    GTEST_SKIP() << "mount folder test skipped: no FUSE here";
  }
  auto reached = std::async(std::launch::async, [&] {
    return openMountFolder(AT_FDCWD, 0, watched.string(),
                           [&](int found) { return liesOnDevice(found, status.st_dev); });
  });
  const bool answered = reached.wait_for(2s) == std::future_status::ready;
  server.reset();  // ends the connection: a lookup waiting for it fails now
  EXPECT_TRUE(answered) << "a lookup waited for the FUSE server";
  EXPECT_FALSE(reached.get());
  ::umount2((dir / "above").c_str(), MNT_DETACH);
  ::umount2(watched.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace platform::es
