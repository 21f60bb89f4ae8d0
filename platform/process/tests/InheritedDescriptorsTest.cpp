// What a child holds of its parent's descriptors while its program starts and after.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/io/UniqueFd.h"
#include "platform/process/CommandRunner.h"
#include "platform/process/DetachedProgram.h"
#include "platform/process/InheritedDescriptors.h"
#include "testing/support/ScratchTmpfs.h"

namespace {

using platform::UniqueFd;
namespace fs = std::filesystem;

// What the process's descriptors from 3 up name, but pipes and the file given.
std::vector<std::string> heldBesidesPipes(pid_t pid, const fs::path& program) {
  std::vector<std::string> held;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    if (std::stoi(entry.path().filename().string()) < 3) continue;
    const auto target = fs::read_symlink(entry.path(), error).string();
    if (!target.starts_with("pipe:[") && target != program.string())
      held.push_back(entry.path().filename().string() + " -> " + target);
  }
  return held;
}

// A child is looked at while the kernel asks whether its program may start: a permission
// group of the test's own marks a tmpfs of its own, holding the program. A child that held the
// parent's group there, even one marked close-on-exec, would keep the group alive after the
// parent ended, and its launch (and every launch after it on what the group marks) would wait
// for an answer that no one gives.
TEST(InheritedDescriptorsTest, AChildHoldsNothingOfItsParentWhileItsProgramStarts) {
  auto scratch = testing_support::ScratchTmpfs::mount();
  if (!scratch) GTEST_SKIP() << "needs a tmpfs of its own: " << scratch.error();
  UniqueFd group(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC));
  if (!group) GTEST_SKIP() << "no fanotify permission group here: " << std::strerror(errno);
  const auto program = (*scratch)->path() / "true";
  fs::copy_file("/usr/bin/true", program);
  fs::permissions(program, fs::perms(0755));
  if (::fanotify_mark(group.get(), FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_EXEC_PERM, AT_FDCWD,
                      (*scratch)->path().c_str()) != 0)
    GTEST_SKIP() << "launches cannot be marked here: " << std::strerror(errno);
  // A copy without close-on-exec, as a library may make one.
  UniqueFd copy(::fcntl(group.get(), F_DUPFD, 50));
  ASSERT_TRUE(copy);

  struct Case {
    const char* name;
    std::function<bool()> start;
  };
  const Case cases[] = {
      {"the command runner",
       [&] {
         const auto ran = platform::runCommand({program.string()});
         return ran && ran->exitedWith(0);
       }},
      {"a detached program",
       [&] {
         UniqueFd file(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
         return platform::startDetachedProgram(file.get(), program.string(), {}).has_value();
       }},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    bool started = false;
    std::thread starter([&] { started = test.start(); });
    std::optional<std::vector<std::string>> held;
    // Every launch is answered before anything is judged, so a failure never leaves one waiting.
    pollfd ready{group.get(), POLLIN, 0};
    while (!held && ::poll(&ready, 1, 30000) == 1) {
      alignas(fanotify_event_metadata) char buffer[4096];
      ssize_t count = ::read(group.get(), buffer, sizeof buffer);
      if (count <= 0) break;
      for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
           FAN_EVENT_OK(event, count); event = FAN_EVENT_NEXT(event, count)) {
        if (!held) held = heldBesidesPipes(event->pid, program);
        const fanotify_response allow{event->fd, FAN_ALLOW};
        EXPECT_EQ(::write(group.get(), &allow, sizeof allow), ssize_t(sizeof allow));
        ::close(event->fd);
      }
    }
    starter.join();
    EXPECT_TRUE(started);
    ASSERT_TRUE(held) << "the launch was never seen";
    EXPECT_EQ(*held, std::vector<std::string>{});
  }
}

using Closer = void (*)(std::span<const int>);

// The descriptors from 3 up that a forked child still has open after closing.
std::vector<int> openAfter(Closer close, const std::vector<int>& kept) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {-1};
  std::vector<int> all = kept;
  all.push_back(report[1]);
  const pid_t child = ::fork();
  if (child == 0) {
    close(all);
    for (int fd = 3; fd < 4096; ++fd)
      if (fd != report[1] && ::fcntl(fd, F_GETFD) >= 0) [[maybe_unused]]
        auto written = ::write(report[1], &fd, sizeof fd);
    ::_exit(0);
  }
  ::close(report[1]);
  std::vector<int> open;
  for (int fd; ::read(report[0], &fd, sizeof fd) == sizeof fd;) open.push_back(fd);
  ::close(report[0]);
  ::waitpid(child, nullptr, 0);
  return open;
}

// Both ways of closing, the kernel's range call and the one for kernels without it, close
// every descriptor but those kept, with close-on-exec or without.
TEST(InheritedDescriptorsTest, EveryDescriptorButTheKeptOnesIsClosed) {
  UniqueFd file(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(file);
  UniqueFd plain(::fcntl(file.get(), F_DUPFD, 40));
  UniqueFd flagged(::fcntl(file.get(), F_DUPFD_CLOEXEC, 41));
  UniqueFd kept(::fcntl(file.get(), F_DUPFD, 300));
  UniqueFd far(::fcntl(file.get(), F_DUPFD, 900));
  ASSERT_TRUE(plain && flagged && kept && far);
  const struct {
    const char* name;
    Closer close;
  } closers[] = {{"close_range", platform::closeInheritedDescriptors},
                 {"one by one", platform::detail::closeInheritedDescriptorsOneByOne}};
  for (const auto& closer : closers) {
    SCOPED_TRACE(closer.name);
    EXPECT_EQ(openAfter(closer.close, {kept.get(), kept.get(), 2}), std::vector<int>{kept.get()});
  }
}

}  // namespace
