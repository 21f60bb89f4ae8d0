#include "platform/endpointsecurity/linux/FanotifyClient.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/endpointsecurity/linux/ElfInterpreter.h"
#include "platform/endpointsecurity/linux/ExecStage.h"
#include "platform/endpointsecurity/linux/LocalMounts.h"
#include "platform/endpointsecurity/linux/MountTables.h"
#include "platform/process/ProcStat.h"
#include "platform/process/ProcessHandle.h"
#include "platform/process/ThreadPriority.h"

namespace platform::es {
namespace {

// A process that has queued its loader's launch and not yet gone to sleep on it shows no stack:
// it is read again after the first pause, then after twice the last one, up to the longest, for
// half of the launch's deadline. The other half is left to decide it as any launch should it
// never show its exec. The reader goes on with other launches meanwhile.
constexpr auto kFirstLoaderStackPause = std::chrono::microseconds(200);
constexpr auto kLongestLoaderStackPause = std::chrono::milliseconds(20);
constexpr int kDeadlineDivisorForLoaderStack = 2;

const Logger& backendLog() {
  static const Logger log("com.velmora.qel", "endpointsecurity");
  return log;
}

std::string readLink(int folder, const char* path) {
  char target[PATH_MAX + 1];
  const auto length = ::readlinkat(folder, path, target, sizeof target);
  if (length < 0) return {};
  return std::string(target, static_cast<std::size_t>(length));
}

// An event with the longest name record the groups can report (the permission group's events
// carry none): a read that left this much room took all there was.
constexpr std::size_t kRoomForAnotherEvent = sizeof(fanotify_event_metadata) + 2 * PATH_MAX;

// "/proc/<pid>/<entry>", written into a buffer of its own: a launch reads a path of its
// process before its answer, and every allocation there delays it.
struct ProcPath {
  static constexpr std::size_t kProcLength = 6;  // "/proc/"
  char text[48];
  const char* c_str() const { return text; }
  const char* belowProc() const { return text + kProcLength; }
};

ProcPath procPath(pid_t pid, const char* entry) {
  ProcPath path{};
  constexpr std::string_view kProc = "/proc/";
  static_assert(kProc.size() == ProcPath::kProcLength);
  char* at = std::copy(kProc.begin(), kProc.end(), path.text);
  at = std::to_chars(at, at + 16, pid).ptr;
  *at++ = '/';
  const std::string_view name(entry);
  const auto room = static_cast<std::size_t>(std::end(path.text) - at) - 1;  // for the NUL
  std::copy_n(name.begin(), std::min(name.size(), room), at);
  return path;
}

// A link of a process's /proc folder (its executable), read through /proc held open: one name
// less to look up for each launch before its answer than from the root.
std::string readProcLink(pid_t pid, const char* entry) {
  static const int proc = ::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
  const auto path = procPath(pid, entry);
  return proc >= 0 ? readLink(proc, path.belowProc()) : readLink(AT_FDCWD, path.c_str());
}

// The kernel's waiting event: its descriptor stays open while any message refers to it, so its
// number cannot be given to another event that a late answer would then reach.
class FanotifyHandle final : public MessageHandle {
 public:
  FanotifyHandle(std::shared_ptr<UniqueFd> group, int eventFd, pid_t pid)
      : group_(std::move(group)), eventFd_(std::make_shared<const UniqueFd>(eventFd)), pid_(pid) {}
  ~FanotifyHandle() override {
    if (responded_.exchange(true)) return;
    backendLog().error("A launch of pid {} was dropped unanswered: allowing it", pid_);
    write(true);
  }
  int fd() const { return eventFd_->get(); }
  int fileDescriptor() const override { return eventFd_->get(); }
  std::shared_ptr<const UniqueFd> sharedFile() const override { return eventFd_; }
  // The acting process's start time as read with the event (the exec waits for the answer, so
  // the pid cannot have changed hands meanwhile); nothing when it could not be read.
  std::optional<unsigned long long> startTime;
  // The program's version when the event was read; nothing when fstat failed.
  std::optional<FileVersion> version;
  // For a launch decided: where what the file is to a launch is looked up.
  std::shared_ptr<ProgramKindCache> kinds;
  // The launch came through a mount of another namespace than the agent's.
  bool foreignMount = false;
  // What the launched file is, read once, when first asked (a deciding thread asks). Under a
  // mutex rather than a once flag: glibc's once wakes waiters with a system call every time it
  // runs, and it runs once for every launch, just before its answer.
  const ProgramKind& kind() const {
    std::lock_guard lock(kindMutex_);
    if (!kind_) kind_ = version ? kinds->kindOf(fd(), *version) : programKindOfFile(fd());
    return *kind_;
  }
  std::optional<bool> startsProgramLoader() const override {
    if (!kinds) return std::nullopt;
    return kind().loader;
  }
  bool respond(bool allow) {
    if (responded_.exchange(true)) return false;
    return write(allow);
  }

 private:
  bool write(bool allow) {
    fanotify_response response{fd(), allow ? FAN_ALLOW : std::uint32_t{FAN_DENY}};
    for (;;) {
      if (::write(group_->get(), &response, sizeof response) == sizeof response) return true;
      if (errno != EINTR) return false;
    }
  }

  std::shared_ptr<UniqueFd> group_;
  // Kept open while any message or file record made from the event refers to it.
  std::shared_ptr<const UniqueFd> eventFd_;
  pid_t pid_;
  std::atomic<bool> responded_{false};
  mutable std::mutex kindMutex_;
  mutable std::optional<ProgramKind> kind_;
};

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

std::optional<FileIdentity> identityOf(const char* path) {
  struct stat status {};
  if (::stat(path, &status) != 0) return std::nullopt;
  return FileIdentity{status.st_dev, status.st_ino};
}

std::optional<unsigned long long> startTimeOf(pid_t pid) {
  const auto text = readProcEntry(pid, "stat");
  if (!text) return std::nullopt;
  const auto stat = parseProcStat(*text);
  if (!stat) return std::nullopt;
  return stat->startTime;
}

// What the client reads of an acting process: its parent, its effective ids and executable.
struct ActorFacts {
  ProcessRecord record;
  std::optional<ProcStat> stat;
  std::optional<ProcStatus> ids;
};

// Now, in the clock ticks since boot that processes' start times are counted in.
unsigned long long clockTicksSinceBoot() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto perSecond = static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
  return static_cast<unsigned long long>(now.tv_sec) * perSecond +
         static_cast<unsigned long long>(now.tv_nsec) * perSecond / 1000000000ULL;
}

std::optional<ProcStat> procStatOf(pid_t pid) {
  const auto text = readProcEntry(pid, "stat");
  return text ? parseProcStat(*text) : std::nullopt;
}

// Whether the process of this pid that started at `startTime` still runs in this process's pid
// namespace: a thread of it has not ended. The process connector reports an exit when a
// process's first thread ends, though its others may go on; and it names every process by its
// pid in the initial pid namespace, which, where this process runs in a namespace of its own (a
// container), names another process here, or none.
bool stillRunsHere(pid_t pid, unsigned long long startTime) {
  const auto stat = procStatOf(pid);
  if (!stat || stat->startTime != startTime) return false;
  const bool ended = stat->state == 'Z' || stat->state == 'X';
  // An ended first thread stays, a zombie, for as long as the others run.
  return !ended || stat->threads > 1;
}

// `stat` and `executable`: the process's stat and executable when already read for this event.
// `heldIds`: the ids its pidfd told, which stand for its status unless `withFlags` asks for the
// status's flags too.
ActorFacts actorFactsOf(pid_t pid, std::optional<std::optional<ProcStat>> stat = std::nullopt,
                        std::optional<std::string> executable = std::nullopt,
                        std::optional<ProcStatus> heldIds = std::nullopt, bool withFlags = true) {
  ActorFacts facts{ProcessRecord{pid, 0, 0, 0, {}}, std::nullopt, std::nullopt};
  facts.stat = stat ? std::move(*stat) : procStatOf(pid);
  if (!withFlags) facts.ids = heldIds;
  if (!facts.ids) {
    if (const auto text = readProcEntry(pid, "status")) facts.ids = parseProcStatus(*text);
  }
  if (facts.stat) facts.record.ppid = facts.stat->ppid;
  if (facts.ids) {
    facts.record.euid = facts.ids->effectiveUid;
    facts.record.egid = facts.ids->effectiveGid;
  }
  facts.record.executable.path = executable ? std::move(*executable) : readProcLink(pid, "exe");
  return facts;
}

// The file events of the notification group for a subscribed event type.
std::uint64_t notificationMaskOf(EventType type, bool reportsRenames) {
  switch (type) {
    case EventType::AuthCreate:
      return FAN_CREATE;
    case EventType::AuthRename:
      return reportsRenames ? FAN_RENAME : 0;
    case EventType::AuthUnlink:
      return FAN_DELETE;
    case EventType::NotifyOpen:
      // With the exec bit marked too, a launch's own open of its program carries it and is
      // told apart: it is no open for the subscribers (the launch is reported as one).
      return FAN_OPEN | FAN_OPEN_EXEC;
    case EventType::NotifyReaddir:
      return FAN_ACCESS;  // on folders: a listing
    default:
      return 0;
  }
}

// A name in a folder as one path; "." (or nothing) is the folder itself.
std::string joinedPath(const std::string& folder, const std::string& name) {
  if (name.empty() || name == ".") return folder;
  if (folder.empty()) return {};
  return folder.back() == '/' ? folder + name : folder + '/' + name;
}

void takeFacts(FileRecord& file, const struct stat& status) {
  file.device = status.st_dev;
  file.inode = status.st_ino;
  file.mode = status.st_mode;
  file.uid = status.st_uid;
  file.gid = status.st_gid;
  file.changeSeconds = status.st_ctim.tv_sec;
  file.changeNanoseconds = status.st_ctim.tv_nsec;
  file.size = static_cast<std::uint64_t>(status.st_size);
}

FileRecord fileAt(std::string path) {
  FileRecord file;
  file.path = std::move(path);
  file.pathTruncated = file.path.size() > PATH_MAX;
  return file;
}

// An opened file with the facts of the version found at its path (the notification carries no
// descriptor): a reader of opens tells a package file from a folder or a device by them.
FileRecord openedFileAt(std::string path) {
  auto file = fileAt(std::move(path));
  struct stat status {};
  if (::lstat(file.path.c_str(), &status) == 0) takeFacts(file, status);
  return file;
}

// A file's change time counts as older than a moment only when it is by more than this: the
// stamp comes from a clock that lags by up to a tick (10 ms at the slowest).
constexpr auto kChangeStampSlack = std::chrono::milliseconds(100);

// A file or folder as rename reports name it: its file system's id, its handle's type and bytes.
RecentRenames::Object fileObject(const void* fileSystemId, int type, const void* handle,
                                 std::size_t length) {
  RecentRenames::Object object(8 + sizeof type + length, '\0');
  std::memcpy(object.data(), fileSystemId, 8);
  std::memcpy(object.data() + 8, &type, sizeof type);
  std::memcpy(object.data() + 8 + sizeof type, handle, length);
  return object;
}

// The launched file as rename reports would name it; only its file system's id where its
// handle cannot be had.
RecentRenames::Object fileObjectOf(int fd) {
  constexpr int kHandleAsReported = 0x200;  // AT_HANDLE_FID (Linux 6.5 on)
  struct statfs volume {};
  if (::fstatfs(fd, &volume) != 0) return {};
  std::vector<std::uint64_t> storage((sizeof(file_handle) + MAX_HANDLE_SZ) / 8 + 1);
  auto* handle = reinterpret_cast<file_handle*>(storage.data());
  const auto handleOf = [&](int flags) {
    handle->handle_bytes = MAX_HANDLE_SZ;
    int mountId = 0;
    return ::name_to_handle_at(fd, "", handle, &mountId, AT_EMPTY_PATH | flags) == 0;
  };
  if (!handleOf(kHandleAsReported) && !(errno == EINVAL && handleOf(0)))
    return fileObject(&volume.f_fsid, 0, nullptr, 0);
  return fileObject(&volume.f_fsid, handle->handle_type, handle->f_handle, handle->handle_bytes);
}

// Waits until every move that renamed the file at `path` or a folder on its way there has
// been reported: a move holds the locks of the folders it moves between until its report is
// queued, and listing a folder waits for its lock.
void waitForMovesAbove(std::string folder) {
  char entries[512];
  for (auto slash = folder.rfind('/'); slash != std::string::npos; slash = folder.rfind('/')) {
    folder.resize(slash == 0 ? 1 : slash);
    UniqueFd listed(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (listed) ::syscall(SYS_getdents64, listed.get(), entries, sizeof entries);
    if (folder == "/") return;
  }
}

}  // namespace

// A launch read from the permission group, with what has been read of its process.
struct FanotifyClient::Launch {
  std::shared_ptr<FanotifyHandle> handle;
  int eventFd = -1;
  pid_t pid = 0;
  bool exec = false;
  std::chrono::steady_clock::time_point readAt;
  QueueEmpty emptied;
  std::optional<ProcessHandle> process;
  std::optional<ProcStat> procStat;
  std::optional<ProcessHandle::ParentAndIds> held;
  std::optional<pid_t> parent;
  bool tracking = false;
  // When it was received by the deadlines' clock, where it is decided later than it was read:
  // its deadline counts from then.
  std::optional<Clock::TimePoint> receivedAt;
};

// A system loader's launch whose process still ran when it was read, so that its stack showed
// nothing yet: read again, further apart each time, until it shows, or the launch's time to wait
// for it is up.
struct FanotifyClient::PendingLoader {
  Launch launch;
  // The process's executable before the exec, for the loader of a launch that was allowed;
  // nothing for the loader of a launch begun before the marks (read when it is let through).
  std::optional<std::string> oldImage;
  std::chrono::steady_clock::time_point nextRead;
  std::chrono::steady_clock::duration pause;
  std::chrono::steady_clock::time_point until;
};

std::expected<std::unique_ptr<FanotifyClient>, NewClientResult> FanotifyClient::create(
    Handler handler, ClientOptions options, FanotifyOptions fanotify,
    std::shared_ptr<Clock> clock) {
  constexpr unsigned kPermissionFlags =
      FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS;
  // Each event names its process by a pidfd the kernel made for it, where the kernel can: a pid
  // taken by another process before the event is read then lends nothing of that process.
  UniqueFd group(
      ::fanotify_init(kPermissionFlags | FAN_REPORT_PIDFD, O_RDONLY | O_LARGEFILE | O_CLOEXEC));
  std::size_t eventBytes = sizeof(fanotify_event_metadata) + sizeof(fanotify_event_info_pidfd);
  if (!group && errno == EINVAL) {
    group.reset(::fanotify_init(kPermissionFlags, O_RDONLY | O_LARGEFILE | O_CLOEXEC));
    eventBytes = sizeof(fanotify_event_metadata);
  }
  if (!group) {
    const int error = errno;
    backendLog().error("fanotify_init failed: {}", std::strerror(error));
    return std::unexpected(error == EPERM ? NewClientResult::NotPermitted
                                          : NewClientResult::Internal);
  }
  auto connector = ProcConnector::open();
  if (!connector) {
    backendLog().error("The process connector cannot be opened: {}", connector.error().message());
    return std::unexpected(connector.error().value() == EPERM ? NewClientResult::NotPermitted
                                                              : NewClientResult::Internal);
  }
  std::unique_ptr<FanotifyClient> client(
      new FanotifyClient(std::move(handler), options, std::move(fanotify), std::move(clock),
                         std::move(group), std::move(*connector)));
  if (!client->wake_) return std::unexpected(NewClientResult::Internal);
  client->eventBytes_ = eventBytes;
  client->reader_ = std::thread([raw = client.get()] { raw->run(); });
  return client;
}

FanotifyClient::FanotifyClient(Handler handler, ClientOptions options, FanotifyOptions fanotify,
                               std::shared_ptr<Clock> clock, UniqueFd group,
                               ProcConnector connector)
    : ClientBase(std::move(handler), options, std::move(clock)),
      fanotify_(std::move(fanotify)),
      group_(std::make_shared<UniqueFd>(std::move(group))),
      connector_(std::move(connector)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      ownPid_(::getpid()) {
  // Named mounts are followed below themselves; none: every local file system, as it comes.
  MountFindings findings;
  findings.watched = [this](dev_t device) { return names_.watches(device); };
  findings.mounted = [this](const FoundMount& found) { watchMounted(found); };
  findings.unmounted = [this](dev_t device) { names_.forget(device); };
  findings.ownChanged = [this] { names_.refreshOwnMounts(); };
  follower_ =
      std::make_unique<MountFollower>(fanotify_.mounts, MountWatch::Bounds{}, std::move(findings));
  if (!fanotify_.execStageOf) fanotify_.execStageOf = execStageOfProcess;
  fanotify_.mounts =
      fanotify_.mounts.empty() ? localMounts() : localMountsAtOrBelow(fanotify_.mounts);
  constexpr unsigned kNotificationFlags = FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK;
  notificationGroup_.reset(::fanotify_init(kNotificationFlags | FAN_REPORT_DFID_NAME_TARGET,
                                           O_RDONLY | O_LARGEFILE | O_CLOEXEC));
  reportsRenames_ = static_cast<bool>(notificationGroup_);
  if (!notificationGroup_) {
    notificationGroup_.reset(::fanotify_init(kNotificationFlags | FAN_REPORT_DFID_NAME,
                                             O_RDONLY | O_LARGEFILE | O_CLOEXEC));
    if (notificationGroup_)
      backendLog().notice(
          "Renames are not reported: the kernel cannot name both ends, and a file moved while its "
          "launch waits is judged by its new name");
  }
  if (!notificationGroup_)
    backendLog().error("File events are not reported: {}", std::strerror(errno));
  if (const auto own = identityOf("/proc/self/exe")) {
    ownDevice_ = own->device;
    ownInode_ = own->inode;
  }
  ownStartTime_ = startTimeOf(ownPid_).value_or(0);
  systemLoaders_ = std::make_unique<SystemLoaders>(
      fanotify_.systemLoaders ? *fanotify_.systemLoaders : SystemLoaders::distributionNames());
  stacksReadable_ = kernelStacksReadable();
  if (!stacksReadable_)
    backendLog().error(
        "Kernel stacks cannot be read: a program's loader is told from one started directly by "
        "the process's image alone, which an exec that fails after its answer leaves in place");
}

FanotifyClient::~FanotifyClient() {
  stopWatching();
  const std::uint64_t one = 1;
  if (::write(wake_.get(), &one, sizeof one) < 0) {
    backendLog().error("The reader cannot be woken: {}", std::strerror(errno));
  }
  if (reader_.joinable()) reader_.join();
}

bool FanotifyClient::subscribe(std::span<const EventType> events) {
  std::lock_guard lock(stateMutex_);
  const bool launchesMarked = markedMask_ & FAN_OPEN_EXEC_PERM;
  for (const auto type : events) {
    if (type == EventType::AuthExec) markedMask_ |= FAN_OPEN_EXEC_PERM;
    if (type == EventType::AuthOpen) markedMask_ |= FAN_OPEN_PERM;
    if (type == EventType::NotifyExit) subscribedExits_ = true;
    deliveredNotifications_ |= notificationMaskOf(type, reportsRenames_);
  }
  notificationMask_ = notificationsWanted();
  const bool ok = applyMarks();
  // Set before the reader can take the state mutex, so before any launch marked is read.
  if (!launchesMarked && (markedMask_ & FAN_OPEN_EXEC_PERM)) {
    launchesMarkedAt_ = clockTicksSinceBoot();
    launchesSeen_.clear();
  }
  return ok;
}

std::uint64_t FanotifyClient::notificationsWanted() const {
  if (!notificationGroup_) return 0;
  // A launch's file moved while the launch waits is told by the renames reported.
  const bool moves = reportsRenames_ && (markedMask_ & FAN_OPEN_EXEC_PERM);
  return deliveredNotifications_ | (moves ? std::uint64_t{FAN_RENAME} : 0);
}

bool FanotifyClient::unsubscribe(std::span<const EventType> events) {
  std::lock_guard lock(stateMutex_);
  std::uint64_t removed = 0;
  for (const auto type : events) {
    if (type == EventType::AuthExec) removed |= FAN_OPEN_EXEC_PERM;
    if (type == EventType::AuthOpen) removed |= FAN_OPEN_PERM;
    if (type == EventType::NotifyExit) subscribedExits_ = false;
    deliveredNotifications_ &= ~notificationMaskOf(type, reportsRenames_);
  }
  removed &= markedMask_;
  markedMask_ &= ~removed;
  auto removedNotifications = notificationMask_ & ~notificationsWanted();
  // Folders stay reported while any file event does.
  if (removedNotifications && notificationsWanted() == 0) removedNotifications |= FAN_ONDIR;
  bool ok = true;
  if (removed || removedNotifications) {
    for (const auto& watched : names_.fileSystems()) {
      // One that cannot be reached any more has been unmounted, its marks with it.
      const auto folder = names_.reach(watched);
      if (!folder) continue;
      if (removed && ::fanotify_mark(group_->get(), FAN_MARK_REMOVE | FAN_MARK_FILESYSTEM, removed,
                                     folder.get(), nullptr) != 0)
        ok = false;
      if (removedNotifications &&
          ::fanotify_mark(notificationGroup_.get(), FAN_MARK_REMOVE | FAN_MARK_FILESYSTEM,
                          removedNotifications, folder.get(), nullptr) != 0)
        ok = false;
    }
  }
  notificationMask_ = notificationsWanted();
  return ok;
}

bool FanotifyClient::unsubscribeAll() {
  std::lock_guard lock(stateMutex_);
  subscribedExits_ = false;
  markedMask_ = 0;
  deliveredNotifications_ = 0;
  bool ok = ::fanotify_mark(group_->get(), FAN_MARK_FLUSH | FAN_MARK_FILESYSTEM, 0, AT_FDCWD,
                            nullptr) == 0;
  if (notificationGroup_ && notificationMask_) {
    notificationMask_ = 0;
    ok = ::fanotify_mark(notificationGroup_.get(), FAN_MARK_FLUSH | FAN_MARK_FILESYSTEM, 0,
                         AT_FDCWD, nullptr) == 0 &&
         ok;
  }
  return ok;
}

void FanotifyClient::addFileSystemsOf(const std::vector<std::string>& mounts) {
  for (const auto& mount : mounts) {
    UniqueFd folder(::open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) names_.addFileSystem(folder.get(), mount);
  }
}

bool FanotifyClient::applyMarks() {
  addFileSystemsOf(fanotify_.mounts);
  bool ok = true;
  for (const auto& watched : names_.fileSystems()) {
    const auto folder = names_.reach(watched);
    // One found in another namespace that no process is in any more starts nothing.
    if (!folder && watched.elsewhere) continue;
    if (!folder) {
      backendLog().error("Cannot watch {}: it cannot be reached", watched.shown);
      ok = false;
      continue;
    }
    ok = markFileSystem(folder.get(), watched.shown) && ok;
  }
  // Mounts made from now on are followed as they appear.
  if (markedMask_ || notificationMask_) follower_->start();
  return ok;
}

bool FanotifyClient::markFileSystem(int fd, const std::string& shown) {
  bool ok = true;
  if (markedMask_ && ::fanotify_mark(group_->get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, markedMask_,
                                     fd, nullptr) != 0) {
    backendLog().error("Cannot watch {}: {}", shown, std::strerror(errno));
    ok = false;
  }
  if (!notificationGroup_ || notificationMask_ == 0) return ok;
  if (::fanotify_mark(notificationGroup_.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM,
                      notificationMask_ | FAN_ONDIR, fd, nullptr) != 0) {
    // A file system that cannot name its files by handles (ramfs, which systemd mounts for
    // services' credentials on every machine) has no file events to give: its launches are
    // still decided.
    if (errno == EOPNOTSUPP || errno == EXDEV) {
      backendLog().notice(
          "File events of {} are not reported: its file system cannot name its "
          "files",
          shown);
      return ok;
    }
    backendLog().error("File events of {} are not reported: {}", shown, std::strerror(errno));
    ok = false;
  }
  // Listings need reads on folders only: the kernel drops every file's reads itself where it
  // can (an ignore mask that spares folders); elsewhere they are dropped once read.
  if (notificationMask_ & FAN_ACCESS)
    ::fanotify_mark(notificationGroup_.get(),
                    FAN_MARK_ADD | FAN_MARK_FILESYSTEM | FAN_MARK_IGNORE_SURV, FAN_ACCESS, fd,
                    nullptr);
  return ok;
}

void FanotifyClient::watchMounted(const FoundMount& found) {
  std::lock_guard lock(stateMutex_);
  names_.addFileSystem(found.folder, found.shown,
                       {found.process, found.point, found.space, found.inode});
  if (markFileSystem(found.folder, found.shown))
    backendLog().notice("Watching {}, mounted since the start", found.shown);
}

void FanotifyClient::followNamespaceOf(pid_t pid) {
  if (!follower_->available()) return;
  UniqueFd space(::open(procPath(pid, "ns/mnt").c_str(), O_RDONLY | O_CLOEXEC));
  if (!space) return;
  const auto key = mountNamespaceKey(space.get());
  if (!key || follower_->settled(*key)) return;
  follower_->follow(std::move(space), *key, pid);
}

void FanotifyClient::muteAgentProcesses(std::span<const EventType>) {
  // Exits are always delivered; every other event of the agent's processes is answered here.
  std::lock_guard lock(stateMutex_);
  mutingAgent_ = true;
}

std::string FanotifyClient::processName(pid_t pid) const {
  // One read: the name is one short line, which a read with room to spare takes whole (every
  // launch asks its parent's).
  UniqueFd entry(::open(procPath(pid, "comm").c_str(), O_RDONLY | O_CLOEXEC));
  if (!entry) return {};
  char text[256];
  ssize_t count = -1;
  do count = ::read(entry.get(), text, sizeof text);
  while (count < 0 && errno == EINTR);
  if (count <= 0 || static_cast<std::size_t>(count) == sizeof text) return {};
  std::string name(text, static_cast<std::size_t>(count));
  if (name.back() == '\n') name.pop_back();
  return name;
}

namespace {

// Events of a queue read only once a pause has passed since the last read that found some: a
// burst of them wakes the reader once per pause instead of once per event, an idle queue at
// once.
class GatheredQueue {
 public:
  using Time = std::chrono::steady_clock::time_point;
  explicit GatheredQueue(std::chrono::milliseconds pause) : pause_(pause) {}
  // Whether the queue is left out of the poll until its pause is over.
  bool gathering() const { return gathering_; }
  // Events read at `now` having woken the reader start a pause.
  void woke(Time now) {
    gathering_ = pause_.count() > 0;
    foundMeanwhile_ = false;
    until_ = now + pause_;
  }
  // The queue is polled again at once.
  void stop() { gathering_ = false; }
  // Events were read while gathering, ahead of the pause's end.
  void readEarly(std::size_t events) { foundMeanwhile_ = foundMeanwhile_ || events > 0; }
  // Whether the pause is over at `now`: the queue is read then, and gathering goes on while
  // the pause's reads found any.
  bool due(Time now) const { return gathering_ && now >= until_; }
  void readAfterPause(Time now, std::size_t events) {
    gathering_ = foundMeanwhile_ || events > 0;
    foundMeanwhile_ = false;
    until_ = now + pause_;
  }
  // The poll's time-out, in milliseconds, that keeps the pause (-1: none, or `timeout`).
  int timeoutBefore(Time now, int timeout) const {
    if (!gathering_) return timeout;
    const auto left =
        static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until_ - now).count());
    return timeout < 0 ? left : std::min(timeout, left);
  }

 private:
  std::chrono::milliseconds pause_;
  bool gathering_ = false;
  bool foundMeanwhile_ = false;
  Time until_;
};

}  // namespace

void FanotifyClient::run() {
  using SteadyTime = std::chrono::steady_clock;
  // Every launch on the watched file systems waits for this thread, and most are decided on it.
  if (const auto raised = runCurrentThreadAtUserInteractivePriority(); !raised)
    backendLog().notice("The event reader runs at normal priority: {}", raised.error());
  // An invalid notification group is left out of the poll (a negative descriptor), and so are
  // the process connector and the notification group while their events are gathered.
  pollfd watched[] = {{group_->get(), POLLIN, 0},
                      {connector_.fd(), POLLIN, 0},
                      {wake_.get(), POLLIN, 0},
                      {notificationGroup_.get(), POLLIN, 0}};
  const bool heartbeat = fanotify_.alive && fanotify_.aliveInterval.count() > 0;
  auto lastAlive = SteadyTime::now();
  // Process events are only reported after the fact: after one wakes the reader, the next
  // ones are gathered for a short while and read together, so a burst of launches and exits
  // wakes it once per pause instead of once per event. An idle machine still wakes it at once.
  GatheredQueue processes(fanotify_.processEventPause);
  // Each allowed launch queues its own open of its program just after its answer, which tells
  // nothing: while launches' own opens are all the file events read, they are gathered too.
  // Any other file event read polls the group at once again, and file events queued before a
  // launch or a process event are read before it, in the order the kernel queued them.
  GatheredQueue files(fanotify_.fileEventPause);
  const auto readFiles = [&](auto&& afterwards) {
    const auto read = readFileNotifications(FileEventsReader::loop);
    if (read.told > 0)
      files.stop();
    else
      afterwards(read.events);
  };
  // Read also when the group is polled: a file event queued after the poll returned, or while
  // process events were gathered, is still ahead of the launch or exit read next.
  const auto readFilesFirst = [&] {
    if (files.gathering())
      readFiles([&](std::size_t events) { files.readEarly(events); });
    else
      readFiles([&](std::size_t events) {
        if (events > 0) files.woke(SteadyTime::now());
      });
  };
  for (;;) {
    auto now = SteadyTime::now();
    if (heartbeat && now - lastAlive >= fanotify_.aliveInterval) {
      fanotify_.alive();
      lastAlive = now = SteadyTime::now();
    }
    if (files.due(now)) readFiles([&](std::size_t events) { files.readAfterPause(now, events); });
    if (processes.due(now)) processes.readAfterPause(now, readProcessEvents(readFilesFirst));
    if (!pendingLoaders_.empty()) {
      readPendingLoaderStacks();
      now = SteadyTime::now();
    }
    watched[1].fd = processes.gathering() ? -1 : connector_.fd();
    watched[3].fd = files.gathering() ? -1 : notificationGroup_.get();
    const int timeout = files.timeoutBefore(
        now, processes.timeoutBefore(
                 now, heartbeat ? static_cast<int>(fanotify_.aliveInterval.count()) : -1));
    // A loader's stack to read again may be due within a millisecond.
    std::optional<SteadyTime::duration> wait;
    if (timeout >= 0) wait = std::chrono::milliseconds(timeout);
    if (const auto next = nextLoaderStackRead()) {
      const auto left = std::max<SteadyTime::duration>(*next - now, SteadyTime::duration::zero());
      wait = wait ? std::min(*wait, left) : left;
    }
    timespec waitFor{};
    if (wait) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*wait);
      waitFor.tv_sec = static_cast<time_t>(seconds.count());
      waitFor.tv_nsec = static_cast<long>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(*wait - seconds).count());
    }
    const int ready = ::ppoll(watched, std::size(watched), wait ? &waitFor : nullptr, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      backendLog().fault("The event reader stops: {}", std::strerror(errno));
      return;
    }
    countReaderWakeup();
    if (ready == 0) continue;
    if (watched[2].revents) return;
    if (watched[3].revents) readFiles([&](std::size_t) { files.woke(SteadyTime::now()); });
    if (watched[0].revents) {
      readFilesFirst();
      readPermissionEvents();
    }
    if (watched[1].revents) {
      readProcessEvents(readFilesFirst);
      processes.woke(SteadyTime::now());
    }
  }
}

FanotifyClient::FileEventsRead FanotifyClient::readFileNotifications(FileEventsReader reader) {
  alignas(fanotify_event_metadata) char buffer[64 * 1024];
  FileEventsRead read;
  for (;;) {
    // Renames keep coming while nothing is launched (a package's installation makes thousands):
    // kept until the next launch, they would fill what is kept and leave that launch's names
    // unknown.
    if (reader == FileEventsReader::loop) noteWhetherLaunchesAreQueued();
    const auto count = ::read(notificationGroup_.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return read;
    const auto readAt = std::chrono::steady_clock::now();
    auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
    auto remaining = static_cast<int>(count);
    for (; FAN_EVENT_OK(event, remaining); event = FAN_EVENT_NEXT(event, remaining)) {
      ++read.events;
      if (event->vers != FANOTIFY_METADATA_VERSION) continue;
      if (event->mask & FAN_Q_OVERFLOW) {
        backendLog().error("File events were lost: the notification queue overflowed");
        renames_.lost(readAt);
        ++read.told;
        continue;
      }
      if (handleFileNotification(reinterpret_cast<const char*>(event), event->event_len, readAt))
        ++read.told;
    }
    // As with launches: a read that left room took every event queued when it was made (each
    // launch's own open of its program is one, read after its answer).
    if (static_cast<std::size_t>(count) + kRoomForAnotherEvent <= sizeof buffer) return read;
  }
}

bool FanotifyClient::handleFileNotification(const char* event, std::size_t length,
                                            std::chrono::steady_clock::time_point readAt) {
  fanotify_event_metadata metadata;
  std::memcpy(&metadata, event, sizeof metadata);
  // A file's reads come with the folder listings' mark but are never delivered: nothing of
  // the process or the folder is read for them.
  const bool listing = (metadata.mask & FAN_ACCESS) && (metadata.mask & FAN_ONDIR);
  if (metadata.mask & FAN_OPEN_EXEC) metadata.mask &= ~std::uint64_t{FAN_OPEN | FAN_OPEN_EXEC};
  if (!listing && !(metadata.mask & (FAN_CREATE | FAN_RENAME | FAN_DELETE | FAN_OPEN)))
    return false;
  // The agent opens a folder of a watched file system whenever it reaches one (to name this
  // very kind of event): those opens tell nothing, and naming them would only make more.
  if (metadata.pid == ownPid_ && (metadata.mask & FAN_ONDIR) && !listing &&
      !(metadata.mask & (FAN_CREATE | FAN_RENAME | FAN_DELETE)))
    return false;
  bool mutedAgent = false;
  bool deliversRenames = false;
  {
    std::lock_guard lock(stateMutex_);
    mutedAgent = mutingAgent_ && metadata.pid == ownPid_;
    deliversRenames = deliveredNotifications_ & FAN_RENAME;
  }
  // Renames are kept for launch decisions whoever made them (the agent's own moves too).
  if (mutedAgent && !(metadata.mask & FAN_RENAME)) return false;
  // The folder and name records: one for most events, the old and the new one for a rename;
  // and the moved file or folder itself.
  struct Named {
    std::string folder;
    std::string name;
  };
  Named plain, before, after;
  RecentRenames::Object moved;
  std::size_t offset = metadata.metadata_len;
  while (offset + sizeof(fanotify_event_info_header) <= length) {
    fanotify_event_info_header header;
    std::memcpy(&header, event + offset, sizeof header);
    if (header.len < sizeof header || offset + header.len > length) break;
    const auto type = header.info_type;
    if (type == FAN_EVENT_INFO_TYPE_DFID_NAME || type == FAN_EVENT_INFO_TYPE_DFID ||
        type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME || type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME ||
        type == FAN_EVENT_INFO_TYPE_FID) {
      const char* record = event + offset;
      constexpr std::size_t kFixed = sizeof(fanotify_event_info_fid) + sizeof(file_handle);
      if (header.len < kFixed) break;
      file_handle handle;
      std::memcpy(&handle, record + sizeof(fanotify_event_info_fid), sizeof handle);
      if (handle.handle_bytes > header.len - kFixed) break;
      if (type == FAN_EVENT_INFO_TYPE_FID) {
        moved = fileObject(record + offsetof(fanotify_event_info_fid, fsid), handle.handle_type,
                           record + kFixed, handle.handle_bytes);
        offset += header.len;
        continue;
      }
      Named named;
      named.folder = names_.pathOfHandle(record + offsetof(fanotify_event_info_fid, fsid),
                                         record + sizeof(fanotify_event_info_fid),
                                         sizeof(file_handle) + handle.handle_bytes);
      if (type != FAN_EVENT_INFO_TYPE_DFID) {
        const char* name = record + kFixed + handle.handle_bytes;
        named.name.assign(name, ::strnlen(name, header.len - kFixed - handle.handle_bytes));
      }
      (type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME   ? before
       : type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME ? after
                                                   : plain) = std::move(named);
    }
    offset += header.len;
  }

  const auto mask = metadata.mask;
  if (mask & FAN_RENAME) {
    // A place whose folder cannot be named here is no place: the move is told as unknown.
    const auto placeOf = [](const Named& place) {
      return place.folder.empty() ? std::string() : joinedPath(place.folder, place.name);
    };
    renames_.add(
        {std::move(moved), (mask & FAN_ONDIR) != 0, placeOf(before), placeOf(after), readAt});
    if (mutedAgent || !deliversRenames) return true;
  }
  const auto actor = actorFactsOf(metadata.pid).record;
  const auto deliver = [&](EventType type, EventPayload payload) {
    receive(std::make_shared<Message>(type, ActionType::Notify, actor, std::move(payload)));
  };
  const auto path = joinedPath(plain.folder, plain.name);
  if (mask & FAN_CREATE)
    deliver(EventType::AuthCreate, CreateEvent{fileAt(plain.folder), plain.name});
  if (mask & FAN_RENAME) {
    RenameEvent rename;
    rename.source = fileAt(joinedPath(before.folder, before.name));
    rename.destinationKind = RenameEvent::DestinationKind::NewPath;
    rename.directory = fileAt(after.folder);
    rename.newName = after.name;
    deliver(EventType::AuthRename, std::move(rename));
  }
  if (mask & FAN_DELETE)
    deliver(EventType::AuthUnlink, UnlinkEvent{fileAt(path), fileAt(plain.folder)});
  if (mask & FAN_OPEN) deliver(EventType::NotifyOpen, OpenEvent{openedFileAt(path), 0});
  // Reads of files are not wanted: only a folder's listing is.
  if ((mask & FAN_ACCESS) && (mask & FAN_ONDIR))
    deliver(EventType::NotifyReaddir, ReaddirEvent{fileAt(path)});
  return true;
}

void FanotifyClient::readPermissionEvents() {
  alignas(fanotify_event_metadata) char buffer[64 * 1024];
  for (;;) {
    // A read that takes every event queued marks when the queue was empty: events read later
    // were queued after it began.
    const auto started = QueueEmpty::now();
    const auto asked = permissionReadSize(sizeof buffer);
    const auto count = ::read(group_->get(), buffer, asked);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      if (count == 0 || errno == EAGAIN) queueEmptied(started);
      // The kernel denies the launch whose descriptors it could not make, and tells nobody else.
      if (count < 0 && (errno == EMFILE || errno == ENFILE)) toldShortOfDescriptors(errno);
      return;
    }
    const auto readAt = std::chrono::steady_clock::now();
    auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
    auto remaining = static_cast<int>(count);
    for (; FAN_EVENT_OK(event, remaining); event = FAN_EVENT_NEXT(event, remaining)) {
      ++descriptorsSeen_.eventsSince;
      if (event->vers != FANOTIFY_METADATA_VERSION) continue;
      auto process = processOfEvent(*event);
      if (event->fd < 0) continue;
      handlePermissionEvent(event->fd, event->pid, event->mask, readAt, permissionQueueEmptied_,
                            std::move(process));
    }
    // A read that left room took every event queued: those queued since wake the poll again,
    // so the read that would only say so is spared (each launch pays for the reader's calls).
    if (static_cast<std::size_t>(count) + kRoomForAnotherEvent <= asked) {
      queueEmptied(started);
      return;
    }
  }
}

std::size_t FanotifyClient::permissionReadSize(std::size_t room) {
  // Each event read takes a descriptor of its own and one of its process's; those of the
  // reserve are for a single event and the decisions under way.
  constexpr std::size_t kDescriptorsPerEvent = 2;
  // Looked at again once the events read since could have used what was spare beyond a whole
  // read's worth, or a while after: every launch pays for the reader's calls.
  constexpr auto kLookedAtMost = std::chrono::milliseconds(10);
  const auto whole = kLaunchDescriptorReserve + kDescriptorsPerEvent * (room / eventBytes_);
  const auto now = std::chrono::steady_clock::now();
  if (descriptorsSeen_.left >= whole + kDescriptorsPerEvent * descriptorsSeen_.eventsSince &&
      now - descriptorsSeen_.at < kLookedAtMost)
    return room;
  const auto left = descriptors_.left();
  descriptorsSeen_ = {left.value_or(whole), 0, now};
  if (!left || *left >= whole) return room;
  const auto events = *left > kLaunchDescriptorReserve
                          ? (*left - kLaunchDescriptorReserve) / kDescriptorsPerEvent
                          : std::size_t{0};
  return std::max<std::size_t>(1, events) * eventBytes_;
}

void FanotifyClient::toldShortOfDescriptors(int error) {
  const auto now = std::chrono::steady_clock::now();
  if (toldShortAt_ && now - *toldShortAt_ < std::chrono::minutes(1)) return;
  toldShortAt_ = now;
  backendLog().error(
      "The launch queue could not be read ({}): the kernel denied the launch whose descriptors "
      "it could not make (said at most once a minute)",
      std::strerror(error));
}

void FanotifyClient::noteWhetherLaunchesAreQueued() {
  // Stamped before the queue is looked at: a launch read later was queued after the stamp.
  const auto now = QueueEmpty::now();
  int queued = 0;
  if (::ioctl(group_->get(), FIONREAD, &queued) == 0 && queued == 0) queueEmptied(now);
}

FanotifyClient::QueueEmpty FanotifyClient::QueueEmpty::now() {
  return {std::chrono::steady_clock::now(), std::chrono::system_clock::now(),
          MountWatch::mountsHandledOnThisThread()};
}

void FanotifyClient::queueEmptied(const QueueEmpty& at) {
  permissionQueueEmptied_ = at;
  // A launch still waiting for its loader's stack may yet need the renames read before it.
  auto kept = at.steady;
  for (const auto& pending : pendingLoaders_) kept = std::min(kept, pending.launch.emptied.steady);
  renames_.forgetBefore(kept);
}

bool FanotifyClient::isMuted(pid_t pid, std::optional<pid_t> parent,
                             const std::optional<ProcStat>& stat) const {
  if (pid == ownPid_) return true;
  // A child the agent forked and that has not exec'd yet: its parent is the agent, it still
  // runs the agent's executable, and it started after the agent (so the pid is not a reused
  // one; a parent asked of the process's own pidfd is that of this very process, which the
  // agent then forked). The executable alone would not do: anyone may run the agent's program.
  if (parent != ownPid_ || (stat && stat->startTime < ownStartTime_)) return false;
  const auto executable = identityOf(procPath(pid, "exe").c_str());
  return executable && executable->device == ownDevice_ && executable->inode == ownInode_;
}

std::optional<ProcessHandle> FanotifyClient::processOfEvent(const fanotify_event_metadata& event) {
  const auto* at = reinterpret_cast<const char*>(&event) + event.metadata_len;
  const auto* end = reinterpret_cast<const char*>(&event) + event.event_len;
  while (at + sizeof(fanotify_event_info_header) <= end) {
    const auto* header = reinterpret_cast<const fanotify_event_info_header*>(at);
    if (header->len < sizeof *header || at + header->len > end) break;
    if (header->info_type == FAN_EVENT_INFO_TYPE_PIDFD &&
        header->len >= sizeof(fanotify_event_info_pidfd)) {
      const int pidfd = reinterpret_cast<const fanotify_event_info_pidfd*>(at)->pidfd;
      // Ended before the event was read: whatever has the pid now is another process.
      if (pidfd == FAN_NOPIDFD) return std::nullopt;
      if (pidfd >= 0) return ProcessHandle::adopt(UniqueFd(pidfd), event.pid);
      break;  // the kernel could not make one: held by its pid below
    }
    at += header->len;
  }
  // A kernel that names no process by a pidfd: held from now, which a pid taken by another
  // process while the event waited to be read cannot be told from.
  auto opened = ProcessHandle::open(event.pid);
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

void FanotifyClient::handlePermissionEvent(int eventFd, pid_t pid, std::uint64_t mask,
                                           std::chrono::steady_clock::time_point readAt,
                                           const QueueEmpty& emptied,
                                           std::optional<ProcessHandle> process) {
  Launch launch;
  launch.exec = (mask & FAN_OPEN_EXEC_PERM) != 0;
  launch.handle = std::make_shared<FanotifyHandle>(group_, eventFd, pid);
  launch.eventFd = eventFd;
  launch.pid = pid;
  launch.readAt = readAt;
  launch.emptied = emptied;
  const bool exec = launch.exec;
  auto& handle = launch.handle;
  bool muting = false;
  {
    std::lock_guard lock(stateMutex_);
    muting = mutingAgent_;
    launch.tracking = (notificationMask_ & FAN_RENAME) && (markedMask_ & FAN_OPEN_EXEC_PERM);
  }
  const auto answerAtOnce = [&] {
    auto message = std::make_shared<Message>(exec ? EventType::AuthExec : EventType::AuthOpen,
                                             ActionType::Auth, ProcessRecord{pid, 0, 0, 0, {}},
                                             std::monostate{});
    message->attachHandle(handle);
    message->markRead(readAt);
    answerMuted(message);
  };
  // Only the executable is read before an opener that is not wanted is let through.
  if (deliversSomeExecutablesOnly() && !deliversExecutable(readProcLink(pid, "exe")))
    return answerAtOnce();
  if (muting && pid == ownPid_) return answerAtOnce();
  // The parent, asked of the pidfd that holds the process where the kernel tells it, with its
  // ids in the same question; else read with the start time from its /proc stat, once for the
  // muting rule, the actor's facts and the loader's expectation. Its start time is otherwise
  // read only for a loader's expectation.
  auto& procStat = launch.procStat;
  launch.held = process ? process->parentAndIds() : std::nullopt;
  launch.parent = launch.held ? std::optional<pid_t>(launch.held->parent) : std::nullopt;
  if (!launch.parent) {
    procStat = procStatOf(pid);
    if (procStat) launch.parent = procStat->ppid;
  }
  if (muting && isMuted(pid, launch.parent, procStat)) return answerAtOnce();
  if (procStat) handle->startTime = procStat->startTime;
  launch.process = std::move(process);

  // The loader of the program this pid was just allowed to start, within that same exec: let
  // through on what identifies it, before anything else of the event is read (the launch
  // waits for this answer too). Any other exec event of the pid drops the expectation.
  if (exec) {
    struct stat status {};
    const auto seen = takeLoaderExpectation(pid);
    std::optional<std::string> oldImage;
    bool ownLoader = false;
    if (const auto& expected = seen.expected) {
      if (!procStat) procStat = procStatOf(pid);
      ownLoader =
          ::fstat(eventFd, &status) == 0 &&
          expected->loader == SystemLoaders::Identity{static_cast<std::uint64_t>(status.st_dev),
                                                      static_cast<std::uint64_t>(status.st_ino)} &&
          procStat && procStat->startTime == expected->startTime;
      oldImage = expected->oldImage;
      // Without stacks, the image tells whether the exec that armed the expectation still runs.
      if (ownLoader && !stacksReadable_) {
        if (readProcLink(pid, "exe") == expected->oldImage)
          return letLoaderThrough(launch, oldImage);
        ownLoader = false;
      }
    } else {
      ownLoader = seen.first && ::fstat(eventFd, &status) == 0 &&
                  mayBeLoaderOfLaunchBeforeMarks(pid, status, procStat);
    }
    if (ownLoader) {
      switch (loaderOpeningOf(pid)) {
        case LoaderOpening::byTheElfLoader:
          return letLoaderThrough(launch, oldImage);
        case LoaderOpening::notYetShown:
          return awaitLoaderStack(std::move(launch), std::move(oldImage));
        case LoaderOpening::otherwise:
          break;
      }
    }
  }
  decideLaunch(std::move(launch));
}

void FanotifyClient::letLoaderThrough(const Launch& launch,
                                      const std::optional<std::string>& oldImage) {
  const auto pid = launch.pid;
  std::string image;
  if (oldImage) {
    image = *oldImage;
  } else {
    image = readProcLink(pid, "exe");
    backendLog().notice(
        "The loader '{}' of pid {} ('{}') is let through: the launch it belongs to was not "
        "seen, its process having started before launches were watched",
        names_.pathOf(launch.eventFd).path, pid, image);
  }
  const pid_t parent = launch.procStat ? launch.procStat->ppid : launch.parent.value_or(0);
  auto message = std::make_shared<Message>(
      EventType::AuthExec, ActionType::Auth,
      ProcessRecord{pid, parent, 0, 0, fileAt(std::move(image))}, std::monostate{});
  message->attachHandle(launch.handle);
  message->markRead(launch.readAt);
  answerMuted(message);
}

void FanotifyClient::awaitLoaderStack(Launch launch, std::optional<std::string> oldImage) {
  launch.receivedAt = clock().now();
  const auto now = std::chrono::steady_clock::now();
  const auto until =
      launch.readAt + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          options().deadline / kDeadlineDivisorForLoaderStack);
  pendingLoaders_.push_back(PendingLoader{std::move(launch), std::move(oldImage),
                                          now + kFirstLoaderStackPause, kFirstLoaderStackPause,
                                          until});
}

void FanotifyClient::readPendingLoaderStacks() {
  for (std::size_t at = 0; at < pendingLoaders_.size();) {
    auto& pending = pendingLoaders_[at];
    const auto now = std::chrono::steady_clock::now();
    if (pending.nextRead > now) {
      ++at;
      continue;
    }
    const auto opening = loaderOpeningOf(pending.launch.pid);
    if (opening == LoaderOpening::notYetShown && now < pending.until) {
      pending.pause = std::min<std::chrono::steady_clock::duration>(2 * pending.pause,
                                                                    kLongestLoaderStackPause);
      pending.nextRead = now + pending.pause;
      ++at;
      continue;
    }
    // Taken out before it is decided: a decision reads events, and this one is done with.
    auto done = std::move(pending);
    pendingLoaders_.erase(pendingLoaders_.begin() + static_cast<std::ptrdiff_t>(at));
    if (opening == LoaderOpening::byTheElfLoader) {
      letLoaderThrough(done.launch, done.oldImage);
      continue;
    }
    if (opening == LoaderOpening::notYetShown)
      backendLog().notice(
          "The process {} showed no exec for {} ms after its launch of the loader '{}': the "
          "loader is decided as a launch of its own",
          done.launch.pid,
          std::chrono::duration_cast<std::chrono::milliseconds>(now - done.launch.readAt).count(),
          names_.pathOf(done.launch.eventFd).path);
    decideLaunch(std::move(done.launch));
  }
}

std::optional<std::chrono::steady_clock::time_point> FanotifyClient::nextLoaderStackRead() const {
  std::optional<std::chrono::steady_clock::time_point> next;
  for (const auto& pending : pendingLoaders_)
    if (!next || pending.nextRead < *next) next = pending.nextRead;
  return next;
}

void FanotifyClient::decideLaunch(Launch launch) {
  const bool exec = launch.exec;
  const int eventFd = launch.eventFd;
  const pid_t pid = launch.pid;
  const auto readAt = launch.readAt;
  const auto& handle = launch.handle;
  const auto& held = launch.held;
  const auto& parent = launch.parent;
  auto& process = launch.process;
  auto& procStat = launch.procStat;
  struct stat status {};
  // The name first, then the file's facts: a move the name shows has stamped the change time
  // read after it.
  auto seen = names_.pathOf(eventFd);
  FileRecord file;
  RecentRenames::Names moves;
  std::optional<FileNames::Mount> mount;
  if (FileNames::statusOf(eventFd, status, mount)) {
    handle->version = FileVersion::of(status);
    takeFacts(file, status);
    auto name = names_.nameOf(eventFd, status, std::move(seen), mount);
    file.path = std::move(name.path);
    file.pathTruncated = name.kind == FileNames::Name::Kind::Truncated;
    file.pathUnnamed = name.kind == FileNames::Name::Kind::Unnamed;
    // A launch through a mount of another namespace: what is mounted there is followed once it
    // is allowed.
    handle->foreignMount = !name.throughOwnMount;
    if (exec && launch.tracking && name.kind == FileNames::Name::Kind::Named)
      moves = namesWhileWaiting(eventFd, status, file.path, launch.emptied);
    if (name.alsoNamed) moves.others.push_back(std::move(*name.alsoNamed));
  } else {
    file.path = std::move(seen.path);
    file.pathTruncated = true;  // nothing of it can be told
  }

  // The ids the new image runs with: set-id bits count unless the mount or the process
  // forbids them (the mount is only asked about a file that has them, and the process's
  // status only then).
  const bool setIds = (file.mode & S_ISUID) || ((file.mode & S_ISGID) && (file.mode & S_IXGRP));
  auto facts = actorFactsOf(pid, std::move(procStat), std::nullopt, held ? held->ids : std::nullopt,
                            !exec || setIds);
  if (!facts.stat && parent) facts.record.ppid = *parent;
  // The process's facts above are its own only if it still runs now that they are read.
  if (!process || !process->running()) {
    backendLog().notice(
        "The process {} that launched '{}' ended before its facts were read: denying the launch "
        "(its pid may be another process's now)",
        pid, file.path);
    auto message = std::make_shared<Message>(exec ? EventType::AuthExec : EventType::AuthOpen,
                                             ActionType::Auth, ProcessRecord{pid, 0, 0, 0, {}},
                                             std::monostate{});
    message->attachHandle(handle);
    message->markRead(readAt);
    stampReceived(*message, launch.receivedAt);
    respondAuthResult(message, AuthResult::Deny, false);
    return;
  }
  const auto& actor = facts.record;
  const auto& ids = facts.ids;

  if (!exec) {
    auto message =
        std::make_shared<Message>(EventType::AuthOpen, ActionType::Auth, actor, OpenEvent{file, 0});
    message->attachHandle(handle);
    message->markRead(readAt);
    receive(message, launch.receivedAt);
    return;
  }

  ExecEvent event;
  event.target = actor;
  event.target.executable = file;
  struct statvfs volume {};
  const bool nosuid = setIds && ::fstatvfs(eventFd, &volume) == 0 && (volume.f_flag & ST_NOSUID);
  const bool noNewPrivileges = ids && ids->noNewPrivileges;
  if (setIds && !nosuid && !noNewPrivileges) {
    if (file.mode & S_ISUID) event.target.euid = file.uid;
    if ((file.mode & S_ISGID) && (file.mode & S_IXGRP)) event.target.egid = file.gid;
  }
  event.otherNames = std::move(moves.others);
  event.namesUnknown = moves.unknown;
  event.startTime = handle->startTime;
  event.process = std::make_shared<const ProcessHandle>(std::move(*process));
  // Whether it is a loader started on its own is read from the file when the decision asks.
  handle->kinds = kinds_;
  auto message =
      std::make_shared<Message>(EventType::AuthExec, ActionType::Auth, actor, std::move(event));
  message->attachHandle(handle);
  message->markRead(readAt);
  message->markQueuedAfter(launch.emptied.steady);
  // Mounts are followed on a thread of their own: any followed here held the launch.
  if (MountWatch::mountsHandledOnThisThread() != launch.emptied.mountsHandled)
    message->markWaitedForTheReader();
  receive(message, launch.receivedAt);
  // A held launch's pid must be looked at again should its exit be lost. Noted once the launch
  // is handed on (answered, when decided on this thread): process events, which alone read
  // these notes, are read on this thread after it.
  std::lock_guard lock(stateMutex_);
  executables_.try_emplace(pid, actor.executable.path);
}

bool FanotifyClient::unchangedSince(const struct stat& status,
                                    std::chrono::system_clock::time_point moment) const {
  // The stamp is coarse by a clock tick: only one well before the moment tells.
  const auto changed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(status.st_ctim.tv_sec) +
          std::chrono::nanoseconds(status.st_ctim.tv_nsec)));
  return changed + kChangeStampSlack < moment && names_.stampsMoves(status.st_dev);
}

bool FanotifyClient::foldersAboveUnchangedSince(
    const std::string& path, dev_t device, std::chrono::system_clock::time_point moment) const {
  // A folder renamed is stamped itself, and it is one of those above the file now; each is
  // looked up by its own path, the file's name having been read before. Those above the file
  // system's root lie on another one, below which root alone mounts here: no user renames them.
  char folder[PATH_MAX + 1];
  if (path.size() > PATH_MAX) return false;
  for (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    std::memcpy(folder, path.data(), slash);
    folder[slash] = '\0';
    struct stat status {};
    if (::lstat(folder, &status) != 0) return false;
    if (status.st_dev != device) return true;
    if (!unchangedSince(status, moment)) return false;
  }
  return true;
}

RecentRenames::Names FanotifyClient::namesWhileWaiting(int eventFd, const struct stat& status,
                                                       const std::string& path,
                                                       const QueueEmpty& emptied) {
  // Where every move stamps the moved file's or folder's change time, a file that, like every
  // folder above it, is unchanged since the queue was last read empty was not moved while its
  // launch waited.
  if (unchangedSince(status, emptied.wall) &&
      foldersAboveUnchangedSince(path, status.st_dev, emptied.wall))
    return {};
  waitForMovesAbove(path);
  readFileNotifications(FileEventsReader::decision);
  return renames_.namesSince(emptied.steady, fileObjectOf(eventFd), path);
}

RespondResult FanotifyClient::writeAnswer(Message& message, const Answer& answer) {
  auto* handle = static_cast<FanotifyHandle*>(message.handle());
  if (!handle) return RespondResult::Failed;
  const auto* exec = message.get<ExecEvent>();
  const pid_t pid = message.process().pid;
  // The loader's event follows at once: the expectation is in place before the answer is.
  if (exec && answer.allow) {
    const auto kind = handle->kinds ? handle->kind() : programKindOfFile(handle->fd());
    const auto identity =
        kind.interpreter ? systemLoaders_->loaderNamed(*kind.interpreter) : std::nullopt;
    {
      std::lock_guard lock(stateMutex_);
      if (identity) {
        const auto startTime = handle->startTime ? handle->startTime : startTimeOf(pid);
        loaderExpected_[pid] =
            LoaderExpectation{*identity, startTime.value_or(0), message.process().executable.path};
      }
      // An ELF program runs as itself: should this exec succeed, it is the pid's executable,
      // with no need to read it back (by then a quick one has ended, and its name with it). A
      // script leaves that to its interpreter's launch.
      if (kind.elf)
        launchedImages_[pid] = exec->target.executable.path;
      else
        launchedImages_.erase(pid);
    }
    // Its namespace is followed while the exec still waits, so the pid is surely in it.
    if (handle->foreignMount) followNamespaceOf(pid);
  }
  if (!handle->respond(answer.allow)) {
    if (exec && answer.allow) {
      std::lock_guard lock(stateMutex_);
      loaderExpected_.erase(pid);
    }
    return RespondResult::Failed;
  }
  return RespondResult::Success;
}

FanotifyClient::LaunchSeen FanotifyClient::takeLoaderExpectation(pid_t pid) {
  std::lock_guard lock(stateMutex_);
  LaunchSeen seen;
  seen.first = launchesSeen_.insert(pid).second;
  const auto found = loaderExpected_.find(pid);
  if (found == loaderExpected_.end()) return seen;
  seen.expected = std::move(found->second);
  loaderExpected_.erase(found);
  return seen;
}

bool FanotifyClient::mayBeLoaderOfLaunchBeforeMarks(pid_t pid, const struct stat& status,
                                                    std::optional<ProcStat>& stat) {
  // Only the system's own loaders: any other file a program names is a launch of its own.
  if (!systemLoaders_->isLoader(
          {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)}))
    return false;
  // Without stacks, a loader opened for a program cannot be told from one started directly (the
  // image is the old one in both): it is decided.
  if (!stacksReadable_) return false;
  if (!stat) stat = procStatOf(pid);
  unsigned long long markedAt = 0;
  {
    std::lock_guard lock(stateMutex_);
    markedAt = launchesMarkedAt_;
  }
  // Every launch of a process started since has been read. Start times count whole ticks, so
  // one started in the tick the marks went in is taken for one started before: its launches
  // were still read.
  return stat && stat->startTime <= markedAt;
}

FanotifyClient::LoaderOpening FanotifyClient::loaderOpeningOf(pid_t pid) const {
  // The kernel queues the event before the process sleeps for its answer, and the stack of a
  // process still running shows nothing: the caller reads it again later. So does a stack that
  // shows no exec at all, which a process waiting in one cannot have: the kernel's walk of a
  // thread that a processor took up while it was read shows the switch's frame alone. Only a
  // stack that shows the ELF loader opening the file lets it through.
  const auto stage = fanotify_.execStageOf(pid);
  if (stage == ExecStage::OpensProgramLoader) return LoaderOpening::byTheElfLoader;
  if (stage == ExecStage::Running || stage == ExecStage::NotInExec)
    return LoaderOpening::notYetShown;
  return LoaderOpening::otherwise;
}

std::size_t FanotifyClient::readProcessEvents(const std::function<void()>& readFilesFirst) {
  std::size_t count = 0;
  const bool complete = connector_.drain([&](const ProcConnector::Event& event) {
    ++count;
    if (event.kind == ProcConnector::Event::Kind::Exec) {
      {
        std::lock_guard lock(stateMutex_);
        if (auto launched = launchedImages_.extract(event.pid)) {
          executables_[event.pid] = std::move(launched.mapped());
          return;
        }
      }
      auto executable = readProcLink(event.pid, "exe");
      std::lock_guard lock(stateMutex_);
      executables_[event.pid] = std::move(executable);
      return;
    }
    // The drain reads exits queued after it began: the file events of the process, queued
    // before its exit, are read first.
    readFilesFirst();
    deliverExit(event.pid, event.exitStatus);
  });
  if (!complete) rescanAfterOverflow();
  return count;
}

void FanotifyClient::deliverExit(pid_t pid, int status) {
  ProcessRecord process{pid, 0, 0, 0, {}};
  bool deliver = false;
  // Only a loader's expectation is worth a look at /proc: the exits of most launched processes
  // end nothing of theirs.
  std::optional<unsigned long long> expecting;
  {
    std::lock_guard lock(stateMutex_);
    if (const auto expected = loaderExpected_.find(pid); expected != loaderExpected_.end())
      expecting = expected->second.startTime;
  }
  // The loader a process that still runs was allowed to open stays expected: it would otherwise
  // be decided as one started on its own.
  const bool keepLaunches = expecting && stillRunsHere(pid, *expecting);
  {
    std::lock_guard lock(stateMutex_);
    const auto known = executables_.find(pid);
    if (known != executables_.end()) {
      process.executable.path = std::move(known->second);
      executables_.erase(known);
    }
    if (!keepLaunches) {
      // Only the expectation looked at: one set meanwhile is that of a launch answered after
      // this exit was read, which may be a process that still runs.
      const auto expected = loaderExpected_.find(pid);
      if (expecting && expected != loaderExpected_.end() &&
          expected->second.startTime == *expecting)
        loaderExpected_.erase(expected);
      launchesSeen_.erase(pid);
    }
    launchedImages_.erase(pid);
    deliver = subscribedExits_;
  }
  if (!deliver) return;
  receive(std::make_shared<Message>(EventType::NotifyExit, ActionType::Notify, process,
                                    ExitEvent{status}));
}

void FanotifyClient::rescanAfterOverflow() {
  backendLog().error("Process events were lost: looking again at every known process");
  std::vector<pid_t> known;
  {
    std::lock_guard lock(stateMutex_);
    for (const auto& [pid, executable] : executables_) known.push_back(pid);
    for (const auto& [pid, expected] : loaderExpected_) known.push_back(pid);
    known.insert(known.end(), launchesSeen_.begin(), launchesSeen_.end());
  }
  for (const auto pid : known) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) deliverExit(pid, 0);
  }
}

}  // namespace platform::es
