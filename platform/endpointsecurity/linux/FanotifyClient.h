#pragma once

#include <sys/fanotify.h>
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
#include <unordered_set>
#include <vector>

#include "platform/endpointsecurity/ClientBase.h"
#include "platform/endpointsecurity/linux/ExecStage.h"
#include "platform/endpointsecurity/linux/FileNames.h"
#include "platform/endpointsecurity/linux/MountFollower.h"
#include "platform/endpointsecurity/linux/ProcConnector.h"
#include "platform/endpointsecurity/linux/ProgramKindCache.h"
#include "platform/endpointsecurity/linux/RecentRenames.h"
#include "platform/endpointsecurity/linux/SystemLoaders.h"
#include "platform/io/UniqueFd.h"
#include "platform/process/OpenDescriptors.h"
#include "platform/process/ProcStat.h"
#include "platform/process/ProcessHandle.h"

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
  // As `processEventPause`, for file events while launches' own opens of their programs are
  // all that is read; any other file event ends the pause. Zero: each one wakes the reader.
  std::chrono::milliseconds fileEventPause{5};
  // How far a process has come in its exec, as the kernel's stacks show it; empty: read from
  // /proc (execStageOfProcess).
  std::function<std::optional<ExecStage>(pid_t)> execStageOf;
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
// - A file moved after its exec began and before its event was read shows its new name: the
//   rename reports of the watched file systems (FAN_RENAME, kept by RecentRenames) then give
//   every name it had meanwhile (ExecEvent::otherNames), or tell that they cannot be known.
//   Files whose change time, and that of every folder above them, shows no change since the
//   launch queue was last read empty (every move stamps what it moved where the file system is
//   one that keeps it: the file, or the folder renamed above it) cost nothing of this.
// - A dynamic program's loader (its PT_INTERP) raises a second exec event for the same pid.
//   It is allowed at once, uncached, only when it is one of the system's own loaders
//   (SystemLoaders), right after that pid's launch was allowed, and when the kernel's stack of
//   the process shows the exec's ELF loader opening it (ExecStage): an exec that failed after
//   its allow leaves nothing a later exec of the loader could use. A process read before it
//   has gone to sleep on the event shows no stack yet, and one read just as a processor takes it
//   up shows a stack without its exec: it is read again, further apart each time, for up to
//   half the launch's deadline, while the reader goes on with other events;
//   should it still show none, the loader is decided as any launch, within the same deadline. Any
//   other exec of a file that is a program loader by what it is (ProgramKind), wherever it lies,
//   starts one on its own (Message::startsProgramLoader): the program it would run cannot be seen.
//   A launch that began before launches were marked (at boot or a restart, beside other services)
//   shows only its loader's event: that loader is let through too, on the same terms (a system
//   loader, opened by the ELF loader as the stack shows), when it is the first launch read of a
//   process that started before the marks went in. A process that starts the loader itself is never
//   let through this way: its stack shows the loader opened as the program of its exec.
// - The new program's arguments are not visible at exec-permission time.
// - Each message keeps its event descriptor open until its last reference goes, so a late
//   answer can only reach its own event; one dropped unanswered is allowed (with an error line)
//   before the descriptor closes, so no launch waits for ever.
// - Muted agent processes are the agent's own pid and children it forked that have not exec'd
//   yet (parent is the agent, same executable, started after it): allowed at once, uncached,
//   without delivery; their exits are delivered.
// - When the process connector's queue overflows, every pid the client keeps state for is
//   looked at again and an exit is delivered for each one that is gone.
// - The process connector reports a process's exit when its first thread ends, though its others
//   may go on, and names processes by their pids in the initial pid namespace, which in a
//   container name other processes of its own: an exit reported for a pid whose process (by its
//   start time) still runs here leaves the loader it was allowed to open expected. Only an exit
//   of a pid with a loader expected looks at /proc.
// - File systems mounted later are followed on a thread of its own (MountFollower), never on
//   the reader's: in this namespace, and in the namespace of each allowed launch that came
//   through a mount of another one. A launch read after the reader followed mounts while it may
//   already have been queued would be marked so (Message::waitedForTheReader).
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
  // Whether the file system on `device` is watched now.
  bool watches(dev_t device) const { return names_.watches(device); }

 protected:
  RespondResult writeAnswer(Message& message, const Answer& answer) override;

 private:
  struct LoaderExpectation {
    SystemLoaders::Identity loader;
    unsigned long long startTime = 0;
    std::string oldImage;  // the pid's executable before the exec
  };

  // When the launch queue was last read empty, by both clocks: launches read later were queued
  // after it.
  struct QueueEmpty {
    std::chrono::steady_clock::time_point steady;
    std::chrono::system_clock::time_point wall;
    // The mounts the reader had followed by then (MountWatch::mountsHandledOnThisThread).
    std::uint64_t mountsHandled = 0;
    // On the reader: now.
    static QueueEmpty now();
  };

  FanotifyClient(Handler handler, ClientOptions options, FanotifyOptions fanotify,
                 std::shared_ptr<Clock> clock, UniqueFd group, ProcConnector connector);
  bool applyMarks();
  // The file events the notification group is marked for: those delivered, and renames while
  // launches are subscribed (with the state mutex held).
  std::uint64_t notificationsWanted() const;
  void run();
  void readPermissionEvents();
  // The bytes of `room` to read events into: no more events than leave the reserve of
  // descriptors free (kLaunchDescriptorReserve), but one at least.
  std::size_t permissionReadSize(std::size_t room);
  // One line, at most once a minute, for a read of the launch queue that found no descriptors.
  void toldShortOfDescriptors(int error);
  // The launch queue was read empty by a read begun `at`: renames read before concern no launch
  // still to be read.
  void queueEmptied(const QueueEmpty& at);
  struct FileEventsRead {
    std::size_t events = 0;
    // Those that told something: every one but launches' own opens and files' reads.
    std::size_t told = 0;
  };
  // Who reads file events: the reader's loop, between batches of launches, where a launch queue
  // found empty lets go of the renames read before; or the decision of a launch read in a batch
  // (the launches read with it are no longer queued, yet still to be decided).
  enum class FileEventsReader { loop, decision };
  FileEventsRead readFileNotifications(FileEventsReader reader);
  // Whether no launch is queued now; if so, the queue counts as read empty at this moment.
  void noteWhetherLaunchesAreQueued();
  // Whether the event told something (delivered, or kept for launches), not only a launch's
  // own open or a file's read.
  bool handleFileNotification(const char* event, std::size_t length,
                              std::chrono::steady_clock::time_point readAt);
  // Marks the file system of the folder open at `fd` for the events subscribed (with the state
  // mutex held).
  bool markFileSystem(int fd, const std::string& shown);
  // Takes note of the file system mounted at each of `mounts`, to open the handles events
  // carry through one of its mounts.
  void addFileSystemsOf(const std::vector<std::string>& mounts);
  // Watches a file system following mounts found (on the follower's thread).
  void watchMounted(const FoundMount& found);
  // Follows the mount namespace of `pid`, whose launch came through a mount of another
  // namespace's and is being allowed (its exec still waits, so the pid is that process).
  void followNamespaceOf(pid_t pid);
  // The names the launched file open at `eventFd`, now named `path`, had while its launch
  // waited, where a move may have given it others.
  RecentRenames::Names namesWhileWaiting(int eventFd, const struct stat& status,
                                         const std::string& path, const QueueEmpty& emptied);
  // Whether a file or folder was last changed well before `moment`, on a file system where a
  // move stamps the change time of what it moved.
  bool unchangedSince(const struct stat& status,
                      std::chrono::system_clock::time_point moment) const;
  // The same for every folder above `path` on its file system (`device`).
  bool foldersAboveUnchangedSince(const std::string& path, dev_t device,
                                  std::chrono::system_clock::time_point moment) const;
  // `readAt`: when the event was read from the kernel; `emptied`: when the queue was last read
  // empty before.
  // The process an event names, held by a pidfd; nothing when it had ended before the event
  // was read.
  static std::optional<ProcessHandle> processOfEvent(const fanotify_event_metadata& event);
  // `process`: the acting process, held; nothing when it had ended.
  void handlePermissionEvent(int eventFd, pid_t pid, std::uint64_t mask,
                             std::chrono::steady_clock::time_point readAt,
                             const QueueEmpty& emptied, std::optional<ProcessHandle> process);
  // The number of process events read; `readFilesFirst` runs before each exit is delivered.
  std::size_t readProcessEvents(const std::function<void()>& readFilesFirst);
  void deliverExit(pid_t pid, int status);
  void rescanAfterOverflow();
  // `parent`: the process's parent; `stat`: its /proc stat where it was read for the event.
  bool isMuted(pid_t pid, std::optional<pid_t> parent, const std::optional<ProcStat>& stat) const;
  // The loader expected for `pid`, taken, and whether this is the first launch of `pid` read
  // since launches were marked.
  struct LaunchSeen {
    std::optional<LoaderExpectation> expected;
    bool first = false;
  };
  LaunchSeen takeLoaderExpectation(pid_t pid);
  // What the kernel's stack of `pid` shows of the loader its exec event opens: the ELF loader
  // of its exec opening a program's loader (not the program an execve named), something else,
  // or nothing yet (the process still runs, on its way to sleep for the answer, or the stack
  // was read as it was taken up again and shows no exec).
  enum class LoaderOpening { byTheElfLoader, otherwise, notYetShown };
  LoaderOpening loaderOpeningOf(pid_t pid) const;
  // Whether the exec event of `pid` (the first read of it since launches were marked), for the
  // file open at `eventFd` (`status`), may be the loader of a program whose own launch was not
  // seen because it began before the marks went in: a system loader, opened by a process that
  // started before, where stacks can tell the rest. `stat`: the process's, read here if not yet.
  bool mayBeLoaderOfLaunchBeforeMarks(pid_t pid, const struct stat& status,
                                      std::optional<ProcStat>& stat);
  struct Launch;
  struct PendingLoader;
  // The launch's loader is let through, uncached and undelivered. `oldImage`: the process's
  // executable before the exec whose own loader it is; nothing for a launch begun before the
  // marks.
  void letLoaderThrough(const Launch& launch, const std::optional<std::string>& oldImage);
  // Reads the process's stack again later, while other launches are read.
  void awaitLoaderStack(Launch launch, std::optional<std::string> oldImage);
  // Reads the stacks due again: each loader whose stack now shows the ELF loader is let through,
  // one that shows anything else, or still nothing at its time, is decided.
  void readPendingLoaderStacks();
  std::optional<std::chrono::steady_clock::time_point> nextLoaderStackRead() const;
  // Builds the launch's message from the file and process and hands it on.
  void decideLaunch(Launch launch);

  FanotifyOptions fanotify_;
  std::shared_ptr<UniqueFd> group_;  // shared with every message's handle
  UniqueFd notificationGroup_;       // invalid when the kernel cannot report names
  bool reportsRenames_ = false;
  ProcConnector connector_;
  UniqueFd wake_;
  std::thread reader_;

  mutable std::mutex stateMutex_;
  std::uint64_t markedMask_ = 0;
  std::uint64_t deliveredNotifications_ = 0;  // the file events subscribed to
  std::uint64_t notificationMask_ = 0;        // those marked (notificationsWanted())
  FileNames names_;
  // On the reader's thread only.
  std::size_t eventBytes_ = sizeof(fanotify_event_metadata);  // of one launch event
  OpenDescriptors descriptors_;
  // What the last look at them found left, the events read since, and when.
  struct DescriptorsSeen {
    std::size_t left = 0;
    std::size_t eventsSince = 0;
    std::chrono::steady_clock::time_point at{};
  };
  DescriptorsSeen descriptorsSeen_;
  std::optional<std::chrono::steady_clock::time_point> toldShortAt_;
  RecentRenames renames_;
  QueueEmpty permissionQueueEmptied_;
  bool subscribedExits_ = false;
  bool mutingAgent_ = false;
  std::map<pid_t, LoaderExpectation> loaderExpected_;
  // Loaders' launches whose processes' stacks are to be read again, in the order read.
  std::vector<PendingLoader> pendingLoaders_;
  // When launches were last marked, in clock ticks since boot (as processes' start times), and
  // the processes whose launches have been read since: a launch under way when the marks went
  // in can only be that of a process that started before and has none read yet.
  unsigned long long launchesMarkedAt_ = 0;
  std::unordered_set<pid_t> launchesSeen_;
  std::unique_ptr<SystemLoaders> systemLoaders_;
  // Whether the kernel shows the stacks that tell a program's loader from one started directly.
  bool stacksReadable_ = false;
  std::map<pid_t, std::string> executables_;  // taken at exec, for exits and overflow rescans
  // Read before each allowed launch's answer (its loader's event follows at once), and to tell
  // a loader started on its own.
  std::shared_ptr<ProgramKindCache> kinds_ =
      std::make_shared<ProgramKindCache>(1024, std::chrono::milliseconds(20));
  // Programs allowed to start, by pid, until that pid's exec is reported: its executable then.
  std::map<pid_t, std::string> launchedImages_;

  pid_t ownPid_;
  std::uint64_t ownDevice_ = 0;
  std::uint64_t ownInode_ = 0;
  unsigned long long ownStartTime_ = 0;

  // Last: its thread ends before anything it reaches goes.
  std::unique_ptr<MountFollower> follower_;
};

}  // namespace platform::es
