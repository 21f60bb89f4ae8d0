#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/endpointsecurity/linux/FanotifyClient.h"
#include "testing/support/ScratchTmpfs.h"
#include "testing/support/TempDir.h"

namespace platform::es {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One line per delivered file event: "<type> <path>[ -> <path>]".
std::string describe(const Message& message) {
  if (const auto* create = message.get<CreateEvent>())
    return "create " + (fs::path(create->directory.path) / create->newName).string();
  if (const auto* rename = message.get<RenameEvent>())
    return "rename " + rename->source.path + " -> " +
           (fs::path(rename->directory.path) / rename->newName).string();
  if (const auto* unlink = message.get<UnlinkEvent>())
    return "unlink " + unlink->target.path + " in " + unlink->parentDirectory.path;
  if (const auto* open = message.get<OpenEvent>()) return "open " + open->file.path;
  if (const auto* readdir = message.get<ReaddirEvent>()) return "readdir " + readdir->target.path;
  return "other";
}

// The lines of what a client delivers, in order, for a test to wait on.
struct DeliveredLines {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> lines;

  Client::Handler handler() {
    return [this](Client&, const MessageRef& message) {
      std::lock_guard lock(mutex);
      lines.push_back(describe(*message));
      arrived.notify_all();
    };
  }
  // Every line so far, once the last one is `last` (or after a few seconds).
  std::vector<std::string> until(const std::string& last) {
    std::unique_lock lock(mutex);
    arrived.wait_for(lock, 5s, [&] { return !lines.empty() && lines.back() == last; });
    return lines;
  }
};

// The ignore masks of this process's fanotify marks on file systems, as the kernel lists them.
std::vector<unsigned long> fileSystemIgnoreMasks() {
  std::vector<unsigned long> masks;
  for (const auto& entry : fs::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream info(entry.path());
    std::string line;
    while (std::getline(info, line)) {
      const auto at = line.find("ignored_mask:");
      if (!line.starts_with("fanotify sdev:") || at == std::string::npos) continue;
      masks.push_back(std::stoul(line.substr(at + 13), nullptr, 16));
    }
  }
  return masks;
}

TEST(FanotifyFileEventsTest, FileEventsArriveAfterTheFactWithTheirNames) {
  auto scratch = testing_support::ScratchTmpfs::mount();
  if (!scratch) GTEST_SKIP() << "fanotify file event test skipped: " << scratch.error();
  const fs::path dir = (*scratch)->path();

  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> events;
  bool notificationsOnly = true;
  auto client = FanotifyClient::create(
      [&](Client&, const MessageRef& message) {
        std::lock_guard lock(mutex);
        notificationsOnly = notificationsOnly && message->actionType() == ActionType::Notify;
        events.push_back(describe(*message));
        arrived.notify_all();
      },
      ClientOptions{10s, 1024}, FanotifyOptions{{dir.string()}});
  if (!client) GTEST_SKIP() << "fanotify file event test skipped: no fanotify client here";
  const EventType fileEvents[] = {EventType::AuthCreate, EventType::AuthRename,
                                  EventType::AuthUnlink, EventType::NotifyOpen,
                                  EventType::NotifyReaddir};
  ASSERT_TRUE((*client)->subscribe(fileEvents));

  // Made by a child: the client drops its own process's opens of folders, which it makes
  // itself to name events, and only a listing's read that the kernel merged with its open
  // would bring this process's open of the folder.
  const auto sub = (dir / "sub").string();
  const auto a = (dir / "a").string();
  const auto b = (dir / "sub" / "b").string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::mkdir(sub.c_str(), 0755);
    ::close(::open(a.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ::rename(a.c_str(), b.c_str());
    const int listing = ::open(sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    alignas(8) char entries[1024];
    while (::syscall(SYS_getdents64, listing, entries, sizeof entries) > 0) {
    }
    ::close(listing);
    ::unlink(b.c_str());
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const std::vector<std::string> expected = {
      "create " + sub,
      "create " + (dir / "a").string(),
      "open " + (dir / "a").string(),
      "rename " + (dir / "a").string() + " -> " + (dir / "sub" / "b").string(),
      "open " + sub,
      "readdir " + sub,
      "unlink " + (dir / "sub" / "b").string() + " in " + sub,
  };
  std::unique_lock lock(mutex);
  arrived.wait_for(lock, 30s,
                   [&] { return !events.empty() && events.back().starts_with("unlink"); });
  EXPECT_TRUE(notificationsOnly);
  // In the order they happened; a listing may be reported more than once.
  std::vector<std::string> distinct;
  for (const auto& event : events)
    if (distinct.empty() || distinct.back() != event) distinct.push_back(event);
  EXPECT_EQ(distinct, expected);
}

// A file's reads reach the reader with the folder listings' mark, but only its open is
// delivered: reading many times adds nothing.
TEST(FanotifyFileEventsTest, FileReadsAreNotDelivered) {
  auto scratch = testing_support::ScratchTmpfs::mount();
  if (!scratch) GTEST_SKIP() << "fanotify file event test skipped: " << scratch.error();
  const fs::path dir = (*scratch)->path();
  testing_support::writeFile(dir / "read", "some bytes");

  DeliveredLines delivered;
  auto client = FanotifyClient::create(delivered.handler(), ClientOptions{10s, 1024},
                                       FanotifyOptions{{dir.string()}});
  if (!client) GTEST_SKIP() << "fanotify file event test skipped: no fanotify client here";
  const EventType fileEvents[] = {EventType::AuthCreate, EventType::NotifyOpen,
                                  EventType::NotifyReaddir};
  ASSERT_TRUE((*client)->subscribe(fileEvents));

  // The kernel itself drops the file reads; a folder's listing still comes (see above).
  const auto ignored = fileSystemIgnoreMasks();
  EXPECT_TRUE(std::ranges::any_of(ignored, [](unsigned long mask) { return mask & FAN_ACCESS; }));

  const int file = ::open((dir / "read").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  char byte;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(::pread(file, &byte, 1, i), 1);
  ::close(file);
  ::mkdir((dir / "done").c_str(), 0700);

  EXPECT_EQ(delivered.until("create " + (dir / "done").string()),
            (std::vector<std::string>{"open " + (dir / "read").string(),
                                      "create " + (dir / "done").string()}));
}

// An open names the version it found: a package reader tells a file from a folder by its type
// and keeps the file's identity.
TEST(FanotifyFileEventsTest, AnOpenCarriesTheOpenedFilesTypeAndIdentity) {
  auto scratch = testing_support::ScratchTmpfs::mount();
  if (!scratch) GTEST_SKIP() << "fanotify file event test skipped: " << scratch.error();
  const fs::path dir = (*scratch)->path();
  testing_support::writeFile(dir / "setup.pkg", "some bytes");
  ::mkdir((dir / "folder").c_str(), 0700);

  std::mutex mutex;
  std::condition_variable arrived;
  std::map<std::string, FileRecord> opened;
  auto client = FanotifyClient::create(
      [&](Client&, const MessageRef& message) {
        std::lock_guard lock(mutex);
        if (const auto* open = message->get<OpenEvent>()) opened[open->file.path] = open->file;
        arrived.notify_all();
      },
      ClientOptions{10s, 1024}, FanotifyOptions{{dir.string()}});
  if (!client) GTEST_SKIP() << "fanotify file event test skipped: no fanotify client here";
  const EventType fileEvents[] = {EventType::NotifyOpen};
  ASSERT_TRUE((*client)->subscribe(fileEvents));

  ::close(::open((dir / "setup.pkg").c_str(), O_RDONLY | O_CLOEXEC));
  // By another process: the agent's own folder opens are how it reaches file systems.
  const auto folder = (dir / "folder").string();
  const pid_t opener = ::fork();
  if (opener == 0) {
    ::close(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ::_exit(0);
  }
  ASSERT_EQ(::waitpid(opener, nullptr, 0), opener);
  struct stat file {};
  ASSERT_EQ(::stat((dir / "setup.pkg").c_str(), &file), 0);

  std::unique_lock lock(mutex);
  arrived.wait_for(lock, 5s, [&] { return opened.size() >= 2; });
  ASSERT_TRUE(opened.contains((dir / "setup.pkg").string()));
  ASSERT_TRUE(opened.contains((dir / "folder").string()));
  const auto& package = opened[(dir / "setup.pkg").string()];
  EXPECT_TRUE(S_ISREG(package.mode));
  EXPECT_EQ(package.inode, file.st_ino);
  EXPECT_EQ(package.device, file.st_dev);
  EXPECT_TRUE(S_ISDIR(opened[(dir / "folder").string()].mode));
}

// A launch opens its program, but that open is the launch's own: the copy's open of the
// program is delivered, the two launches add nothing.
TEST(FanotifyFileEventsTest, ALaunchIsNotAnOpen) {
  auto scratch = testing_support::ScratchTmpfs::mount();
  if (!scratch) GTEST_SKIP() << "fanotify file event test skipped: " << scratch.error();
  const fs::path dir = (*scratch)->path();

  DeliveredLines delivered;
  auto client = FanotifyClient::create(delivered.handler(), ClientOptions{10s, 1024},
                                       FanotifyOptions{{dir.string()}});
  if (!client) GTEST_SKIP() << "fanotify file event test skipped: no fanotify client here";
  const EventType fileEvents[] = {EventType::AuthCreate, EventType::NotifyOpen};
  ASSERT_TRUE((*client)->subscribe(fileEvents));

  const auto program = dir / "true";
  fs::copy_file("/bin/true", program);
  fs::permissions(program, fs::perms::owner_all);
  ::mkdir((dir / "copied").c_str(), 0700);
  for (int i = 0; i < 2; ++i) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::execl(program.c_str(), "true", nullptr);
      ::_exit(127);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
  }
  ::mkdir((dir / "done").c_str(), 0700);

  EXPECT_EQ(delivered.until("create " + (dir / "done").string()),
            (std::vector<std::string>{"create " + program.string(), "open " + program.string(),
                                      "create " + (dir / "copied").string(),
                                      "create " + (dir / "done").string()}));
}

// While launches' own opens of their programs are gathered, a file event queued before a launch
// is delivered before that launch, and an open before its process's exit; none is dropped.
TEST(FanotifyFileEventsTest, FileEventsKeepTheirPlaceBeforeLaunchesAndExitsWhileGathered) {
  auto scratch = testing_support::ScratchTmpfs::mount();
  if (!scratch) GTEST_SKIP() << "fanotify file event test skipped: " << scratch.error();
  const fs::path dir = (*scratch)->path();
  const auto program = dir / "true";
  fs::copy_file("/bin/true", program);
  fs::permissions(program, fs::perms::owner_all);
  testing_support::writeFile(dir / "setup.pkg", "some bytes");

  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> lines;
  std::set<pid_t> children;
  // A pause far longer than the steps below: every file event after the first launch's own
  // open waits in the queue until a launch or an exit reads it first.
  FanotifyOptions options{{dir.string()}};
  options.fileEventPause = 3s;
  auto client = FanotifyClient::create(
      [&](Client& self, const MessageRef& message) {
        if (message->eventType() == EventType::AuthExec)
          self.respondAuthResult(message, AuthResult::Allow, false);
        std::lock_guard lock(mutex);
        const auto pid = std::to_string(message->process().pid);
        if (message->eventType() == EventType::AuthExec)
          lines.push_back("exec " + message->get<ExecEvent>()->target.executable.path + " by " +
                          pid);
        else if (message->eventType() == EventType::NotifyExit) {
          if (children.contains(message->process().pid)) lines.push_back("exit " + pid);
        } else
          lines.push_back(describe(*message) + (message->get<OpenEvent>() ? " by " + pid : ""));
        arrived.notify_all();
      },
      ClientOptions{10s, 1024}, std::move(options));
  if (!client) GTEST_SKIP() << "fanotify file event test skipped: no fanotify client here";
  const EventType events[] = {EventType::AuthExec, EventType::NotifyExit, EventType::AuthCreate,
                              EventType::NotifyOpen};
  ASSERT_TRUE((*client)->subscribe(events));

  const auto run = [&](auto&& child) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      child();
      ::_exit(127);
    }
    {
      std::lock_guard lock(mutex);
      children.insert(pid);
    }
    int status = -1;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
    return pid;
  };
  const auto launch = [&] { return run([&] { ::execl(program.c_str(), "true", nullptr); }); };
  // A program changed lately makes its launch list the folders above it (a move may have
  // renamed it), which are file events of their own: the program is let age first, and the
  // launches below come after a warm-up one, whose queue read is the one they are timed from.
  struct stat status {};
  ASSERT_EQ(::stat(program.c_str(), &status), 0);
  const auto changed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(status.st_ctim.tv_sec) +
          std::chrono::nanoseconds(status.st_ctim.tv_nsec)));
  while (std::chrono::system_clock::now() < changed + 500ms) std::this_thread::sleep_for(20ms);
  launch();
  const auto firstLaunch = launch();
  ::mkdir((dir / "before").c_str(), 0700);
  const auto secondLaunch = launch();
  const auto opener = run([&] {
    ::close(::open((dir / "setup.pkg").c_str(), O_RDONLY | O_CLOEXEC));
    ::_exit(0);
  });

  const auto waitFor = [&](const std::string& line) {
    std::unique_lock lock(mutex);
    arrived.wait_for(lock, 10s, [&] { return std::ranges::find(lines, line) != lines.end(); });
  };
  const auto exec = [&](pid_t pid) {
    return "exec " + program.string() + " by " + std::to_string(pid);
  };
  const auto before = "create " + (dir / "before").string();
  const auto open = "open " + (dir / "setup.pkg").string() + " by " + std::to_string(opener);
  const auto exitOf = [](pid_t pid) { return "exit " + std::to_string(pid); };
  waitFor(exitOf(firstLaunch));
  waitFor(exitOf(secondLaunch));
  waitFor(exitOf(opener));
  std::lock_guard lock(mutex);
  SCOPED_TRACE(::testing::PrintToString(lines));
  const auto place = [&](const std::string& line) {
    return std::ranges::find(lines, line) - lines.begin();
  };
  EXPECT_LT(place(before), place(exec(secondLaunch)));
  EXPECT_LT(place(exec(secondLaunch)), std::ssize(lines));
  EXPECT_LT(place(open), place(exitOf(opener)));
  // The launches' own opens of the program are never delivered as opens.
  EXPECT_EQ(std::ranges::count_if(lines,
                                  [&](const std::string& line) {
                                    return line.starts_with("open " + program.string());
                                  }),
            0);
}

}  // namespace
}  // namespace platform::es
