#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/endpointsecurity/ClientBase.h"
#include "platform/endpointsecurity/linux/FileNames.h"
#include "platform/endpointsecurity/linux/MountWatch.h"
#include "platform/endpointsecurity/linux/ProcConnector.h"
#include "platform/endpointsecurity/linux/ProgramInterpreterCache.h"
#include "platform/endpointsecurity/linux/SystemLoaders.h"
#include "platform/io/UniqueFd.h"
#include "platform/process/ProcStat.h"

namespace platform::es {

struct FanotifyOptions {
  // Mount points whose launches are watched; empty: every local file system. File systems
  // mounted later are watched as they appear (MountWatch): any local one when watching all,
  // else those mounted at or below a named mount point.
  std::vector<std::string> mounts;
  // Called from the event reader's own loop at least this often, so that a reader that stops
  // reading (hung in a handler) stops calling it: the service manager's watchdog. Zero: never.
  std::chrono::milliseconds aliveInterval{0};
  std::function<void()> alive;
  // After a process event wakes the reader, the next ones are gathered this long and read
  // together (exits and execs are reported after the fact). Zero: each one wakes it.
  std::chrono::milliseconds processEventPause{10};
  // The names programs give the system's loaders; nothing: the distributions' own.
  std::optional<std::vector<std::string>> systemLoaders;
};

// Launch authorization through fanotify: a content-class group asks for every exec on the
// marked mounts (FAN_OPEN_EXEC_PERM) and, while opens are subscribed, every open
// (FAN_OPEN_PERM); exits come from the process connector. One thread reads both and only
// routes: it never waits on an answer, so programs the agent starts while deciding are read.
//
// Linux facts it handles:
// - Every fact of a launched file is read through the event's own descriptor, the file the
//   kernel is about to run; its path is the name it has in this process's mount namespace
//   (FileNames), cut or unreadable paths marked truncated, files with no name here unnamed.
// - A dynamic program's loader (its PT_INTERP) raises a second exec event for the same pid.
//   It is allowed at once, uncached, only when it is one of the system's own loaders
//   (SystemLoaders), right after that pid's launch was allowed, and when the kernel's stack of
//   the process shows the exec's ELF loader opening it (ExecStage): an exec that failed after
//   its allow leaves nothing a later exec of the loader could use. Any other interpreter is a
//   launch of its own. A system loader started directly is delivered with `programLoader` set:
//   the program it would run cannot be seen.
// - The new program's arguments are not visible at exec-permission time.
// - Each message keeps its event descriptor open until its last reference goes, so a late
//   answer can only reach its own event; one dropped unanswered is allowed (with an error line)
//   before the descriptor closes, so no launch waits for ever.
// - Muted agent processes are the agent's own pid and children it forked that have not exec'd
//   yet (parent is the agent, same executable, started after it): allowed at once, uncached,
//   without delivery; their exits are delivered.
// - When the process connector's queue overflows, every pid the client keeps state for is
//   looked at again and an exit is delivered for each one that is gone.
// - File creations, renames, deletions, opens and folder reads cannot be held for an answer:
//   a second, notification-class group reports them after the fact (directory handle and name,
//   resolved to a path; a rename with its old and new name in one event where the kernel has
//   FAN_RENAME), delivered as notifications of the same event types. The agent's own file
//   events are dropped while it is muted. A lost notification (queue overflow) is logged.
class FanotifyClient final : public ClientBase {
 public:
  static std::expected<std::unique_ptr<FanotifyClient>, NewClientResult> create(
      Handler handler, ClientOptions options, FanotifyOptions fanotify,
      std::shared_ptr<Clock> clock = nullptr);
  ~FanotifyClient() override;

  bool subscribe(std::span<const EventType> events) override;
  bool unsubscribe(std::span<const EventType> events) override;
  bool unsubscribeAll() override;
  void muteAgentProcesses(std::span<const EventType> stillDelivered) override;
  std::string processName(pid_t pid) const override;
  // The file systems watched now.
  std::size_t watchedFileSystems() const { return names_.fileSystems().size(); }

 protected:
  RespondResult writeAnswer(Message& message, const Answer& answer) override;

 private:
  struct LoaderExpectation {
    SystemLoaders::Identity loader;
    unsigned long long startTime = 0;
    std::string oldImage;  // the pid's executable before the exec
  };

  FanotifyClient(Handler handler, ClientOptions options, FanotifyOptions fanotify,
                 std::shared_ptr<Clock> clock, UniqueFd group, ProcConnector connector);
  bool applyMarks();
  void run();
  void readPermissionEvents();
  void readFileNotifications();
  void handleFileNotification(const char* event, std::size_t length);
  // Marks one file system for the events subscribed (with the state mutex held).
  bool markFileSystem(const FileNames::Folder& folder);
  // Keeps a folder of each marked file system, to open the handles events carry.
  void addFileSystemsOf(const std::vector<std::string>& mounts);
  // Watches the local file systems mounted now that are not watched yet, and lets go of those
  // no longer mounted (on the reader's thread).
  void watchMountsNow();
  void watchMountsLocked();
  // `readAt`: when the event was read from the kernel.
  void handlePermissionEvent(int eventFd, pid_t pid, std::uint64_t mask,
                             std::chrono::steady_clock::time_point readAt);
  // The number of process events read.
  std::size_t readProcessEvents();
  void deliverExit(pid_t pid, int status);
  void rescanAfterOverflow();
  // `stat`: the process's /proc stat, read once per event.
  bool isMuted(pid_t pid, const std::optional<ProcStat>& stat) const;
  std::optional<LoaderExpectation> takeLoaderExpectation(pid_t pid);
  // Whether the exec event of `pid` is the loader's own event of the exec that armed
  // `expected`, the event's file being the expected loader.
  bool opensExpectedLoader(pid_t pid, const LoaderExpectation& expected);

  FanotifyOptions fanotify_;
  std::shared_ptr<UniqueFd> group_;  // shared with every message's handle
  UniqueFd notificationGroup_;       // invalid when the kernel cannot report names
  bool reportsRenames_ = false;
  MountWatch mountWatch_;         // under the state mutex
  bool followingMounts_ = false;  // under the state mutex
  ProcConnector connector_;
  UniqueFd wake_;
  std::thread reader_;

  std::mutex stateMutex_;
  std::uint64_t markedMask_ = 0;
  std::uint64_t notificationMask_ = 0;
  FileNames names_;
  bool subscribedExits_ = false;
  bool mutingAgent_ = false;
  std::map<pid_t, LoaderExpectation> loaderExpected_;
  std::unique_ptr<SystemLoaders> systemLoaders_;
  // Whether the kernel shows the stacks that tell a program's loader from one started directly.
  bool stacksReadable_ = false;
  std::map<pid_t, std::string> executables_;  // taken at exec, for exits and overflow rescans
  // Read before each allowed launch's answer (its loader's event follows at once).
  ProgramInterpreterCache interpreters_{1024, std::chrono::milliseconds(20)};
  // Programs allowed to start, by pid, until that pid's exec is reported: its executable then.
  std::map<pid_t, std::string> launchedImages_;

  pid_t ownPid_;
  std::uint64_t ownDevice_ = 0;
  std::uint64_t ownInode_ = 0;
  unsigned long long ownStartTime_ = 0;
};

}  // namespace platform::es
