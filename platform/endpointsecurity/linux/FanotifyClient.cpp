#include "platform/endpointsecurity/linux/FanotifyClient.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/endpointsecurity/linux/ElfInterpreter.h"
#include "platform/endpointsecurity/linux/LocalMounts.h"
#include "platform/process/ProcStat.h"

namespace platform::es {
namespace {

const Logger& backendLog() {
  static const Logger log("com.velmora.qel", "endpointsecurity");
  return log;
}

std::string readLink(const std::string& path) {
  char target[PATH_MAX + 1];
  const auto length = ::readlink(path.c_str(), target, sizeof target);
  if (length < 0) return {};
  return std::string(target, static_cast<std::size_t>(length));
}

std::string procPath(pid_t pid, const char* entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

// The kernel's waiting event: its descriptor stays open while any message refers to it, so its
// number cannot be given to another event that a late answer would then reach.
class FanotifyHandle final : public MessageHandle {
 public:
  FanotifyHandle(std::shared_ptr<UniqueFd> group, int eventFd, pid_t pid)
      : group_(std::move(group)), eventFd_(eventFd), pid_(pid) {}
  ~FanotifyHandle() override {
    if (responded_.exchange(true)) return;
    backendLog().error("A launch of pid {} was dropped unanswered: allowing it", pid_);
    write(true);
  }
  int fd() const { return eventFd_.get(); }
  bool respond(bool allow) {
    if (responded_.exchange(true)) return false;
    return write(allow);
  }

 private:
  bool write(bool allow) {
    fanotify_response response{eventFd_.get(), allow ? FAN_ALLOW : std::uint32_t{FAN_DENY}};
    for (;;) {
      if (::write(group_->get(), &response, sizeof response) == sizeof response) return true;
      if (errno != EINTR) return false;
    }
  }

  std::shared_ptr<UniqueFd> group_;
  UniqueFd eventFd_;
  pid_t pid_;
  std::atomic<bool> responded_{false};
};

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

std::optional<FileIdentity> identityOf(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileIdentity{status.st_dev, status.st_ino};
}

std::optional<unsigned long long> startTimeOf(pid_t pid) {
  const auto text = readProcEntry(pid, "stat");
  if (!text) return std::nullopt;
  const auto stat = parseProcStat(*text);
  if (!stat) return std::nullopt;
  return stat->startTime;
}

}  // namespace

std::expected<std::unique_ptr<FanotifyClient>, NewClientResult> FanotifyClient::create(
    Handler handler, ClientOptions options, FanotifyOptions fanotify,
    std::shared_ptr<Clock> clock) {
  UniqueFd group(::fanotify_init(
      FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS,
      O_RDONLY | O_LARGEFILE | O_CLOEXEC));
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
  if (fanotify_.mounts.empty()) fanotify_.mounts = localMounts();
  if (const auto own = identityOf("/proc/self/exe")) {
    ownDevice_ = own->device;
    ownInode_ = own->inode;
  }
  ownStartTime_ = startTimeOf(ownPid_).value_or(0);
  // The loader of programs like this one is known from the start, so that starting it
  // directly is recognised even before any program that names it has run.
  UniqueFd self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (self) {
    if (const auto loader = programInterpreterOfFile(self.get())) {
      if (const auto identity = identityOf(*loader))
        loaders_.insert({identity->device, identity->inode});
    }
  }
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
  for (const auto type : events) {
    if (type == EventType::AuthExec) markedMask_ |= FAN_OPEN_EXEC_PERM;
    if (type == EventType::AuthOpen) markedMask_ |= FAN_OPEN_PERM;
    if (type == EventType::NotifyExit) subscribedExits_ = true;
  }
  return applyMarks();
}

bool FanotifyClient::unsubscribe(std::span<const EventType> events) {
  std::lock_guard lock(stateMutex_);
  std::uint64_t removed = 0;
  for (const auto type : events) {
    if (type == EventType::AuthExec) removed |= FAN_OPEN_EXEC_PERM;
    if (type == EventType::AuthOpen) removed |= FAN_OPEN_PERM;
    if (type == EventType::NotifyExit) subscribedExits_ = false;
  }
  removed &= markedMask_;
  bool ok = true;
  for (const auto& mount : fanotify_.mounts) {
    if (removed && ::fanotify_mark(group_->get(), FAN_MARK_REMOVE | FAN_MARK_FILESYSTEM, removed,
                                   AT_FDCWD, mount.c_str()) != 0)
      ok = false;
  }
  markedMask_ &= ~removed;
  return ok;
}

bool FanotifyClient::unsubscribeAll() {
  std::lock_guard lock(stateMutex_);
  subscribedExits_ = false;
  markedMask_ = 0;
  return ::fanotify_mark(group_->get(), FAN_MARK_FLUSH | FAN_MARK_FILESYSTEM, 0, AT_FDCWD,
                         nullptr) == 0;
}

bool FanotifyClient::applyMarks() {
  if (markedMask_ == 0) return true;
  bool ok = true;
  for (const auto& mount : fanotify_.mounts) {
    if (::fanotify_mark(group_->get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, markedMask_, AT_FDCWD,
                        mount.c_str()) != 0) {
      backendLog().error("Cannot watch {}: {}", mount, std::strerror(errno));
      ok = false;
    }
  }
  return ok;
}

void FanotifyClient::muteAgentProcesses(std::span<const EventType>) {
  // Exits are always delivered; every other event of the agent's processes is answered here.
  std::lock_guard lock(stateMutex_);
  mutingAgent_ = true;
}

std::string FanotifyClient::processName(pid_t pid) const {
  auto name = readProcEntry(pid, "comm").value_or("");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

void FanotifyClient::run() {
  pollfd watched[] = {
      {group_->get(), POLLIN, 0}, {connector_.fd(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  const bool heartbeat = fanotify_.alive && fanotify_.aliveInterval.count() > 0;
  const int timeout = heartbeat ? static_cast<int>(fanotify_.aliveInterval.count()) : -1;
  auto lastAlive = std::chrono::steady_clock::now();
  for (;;) {
    if (heartbeat && std::chrono::steady_clock::now() - lastAlive >= fanotify_.aliveInterval) {
      fanotify_.alive();
      lastAlive = std::chrono::steady_clock::now();
    }
    const int ready = ::poll(watched, std::size(watched), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      backendLog().fault("The event reader stops: {}", std::strerror(errno));
      return;
    }
    if (ready == 0) continue;
    if (watched[2].revents) return;
    if (watched[0].revents) readPermissionEvents();
    if (watched[1].revents) readProcessEvents();
  }
}

void FanotifyClient::readPermissionEvents() {
  alignas(fanotify_event_metadata) char buffer[64 * 1024];
  for (;;) {
    const auto count = ::read(group_->get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
    auto remaining = static_cast<int>(count);
    for (; FAN_EVENT_OK(event, remaining); event = FAN_EVENT_NEXT(event, remaining)) {
      if (event->vers != FANOTIFY_METADATA_VERSION || event->fd < 0) continue;
      handlePermissionEvent(event->fd, event->pid, event->mask);
    }
  }
}

bool FanotifyClient::isMuted(pid_t pid) const {
  if (pid == ownPid_) return true;
  // A child the agent forked and that has not exec'd yet: its parent is the agent, it still
  // runs the agent's executable, and it started after the agent (so the pid is not a reused
  // one). The executable alone would not do: anyone may run the agent's program.
  const auto text = readProcEntry(pid, "stat");
  if (!text) return false;
  const auto stat = parseProcStat(*text);
  if (!stat || stat->ppid != ownPid_ || stat->startTime < ownStartTime_) return false;
  const auto executable = identityOf(procPath(pid, "exe"));
  return executable && executable->device == ownDevice_ && executable->inode == ownInode_;
}

void FanotifyClient::handlePermissionEvent(int eventFd, pid_t pid, std::uint64_t mask) {
  const bool exec = (mask & FAN_OPEN_EXEC_PERM) != 0;
  auto handle = std::make_shared<FanotifyHandle>(group_, eventFd, pid);
  bool muting = false;
  {
    std::lock_guard lock(stateMutex_);
    muting = mutingAgent_;
  }
  if (muting && isMuted(pid)) {
    auto message = std::make_shared<Message>(exec ? EventType::AuthExec : EventType::AuthOpen,
                                             ActionType::Auth, ProcessRecord{pid, 0, 0, 0, {}},
                                             std::monostate{});
    message->attachHandle(handle);
    answerMuted(message);
    return;
  }

  FileRecord file;
  struct stat status {};
  if (::fstat(eventFd, &status) == 0) {
    file.device = status.st_dev;
    file.inode = status.st_ino;
    file.mode = status.st_mode;
    file.uid = status.st_uid;
    file.gid = status.st_gid;
    file.changeSeconds = status.st_ctim.tv_sec;
    file.changeNanoseconds = status.st_ctim.tv_nsec;
  }
  file.path = readLink(procPath(::getpid(), ("fd/" + std::to_string(eventFd)).c_str()));
  file.pathTruncated = file.path.size() > PATH_MAX;

  ProcessRecord actor{pid, 0, 0, 0, {}};
  const auto statText = readProcEntry(pid, "stat");
  const auto stat = statText ? parseProcStat(*statText) : std::nullopt;
  const auto statusText = readProcEntry(pid, "status");
  const auto ids = statusText ? parseProcStatus(*statusText) : std::nullopt;
  if (stat) actor.ppid = stat->ppid;
  if (ids) {
    actor.euid = ids->effectiveUid;
    actor.egid = ids->effectiveGid;
  }
  actor.executable.path = readLink(procPath(pid, "exe"));

  if (!exec) {
    auto message =
        std::make_shared<Message>(EventType::AuthOpen, ActionType::Auth, actor, OpenEvent{file, 0});
    message->attachHandle(handle);
    receive(message);
    return;
  }

  if (const auto expected = takeLoaderExpectation(pid)) {
    // The loader of the program this pid was just allowed to start, within that same exec.
    if (expected->device == file.device && expected->inode == file.inode && stat &&
        stat->startTime == expected->startTime && actor.executable.path == expected->oldImage) {
      auto message =
          std::make_shared<Message>(EventType::AuthExec, ActionType::Auth, actor, std::monostate{});
      message->attachHandle(handle);
      answerMuted(message);
      return;
    }
  }

  {
    // A held launch's pid must be looked at again should its exit be lost.
    std::lock_guard lock(stateMutex_);
    executables_.try_emplace(pid, actor.executable.path);
  }
  ExecEvent event;
  event.target = actor;
  event.target.executable = file;
  // The ids the new image runs with: set-id bits count unless the mount or the process
  // forbids them.
  struct statvfs volume {};
  const bool nosuid = ::fstatvfs(eventFd, &volume) == 0 && (volume.f_flag & ST_NOSUID);
  const bool noNewPrivileges = ids && ids->noNewPrivileges;
  if (!nosuid && !noNewPrivileges) {
    if (file.mode & S_ISUID) event.target.euid = file.uid;
    if ((file.mode & S_ISGID) && (file.mode & S_IXGRP)) event.target.egid = file.gid;
  }
  event.programLoader = isKnownLoader(file.device, file.inode);
  auto message =
      std::make_shared<Message>(EventType::AuthExec, ActionType::Auth, actor, std::move(event));
  message->attachHandle(handle);
  receive(message);
}

RespondResult FanotifyClient::writeAnswer(Message& message, const Answer& answer) {
  auto* handle = static_cast<FanotifyHandle*>(message.handle());
  if (!handle) return RespondResult::Failed;
  const auto* exec = message.get<ExecEvent>();
  const pid_t pid = message.process().pid;
  // The loader's event follows at once: the expectation is in place before the answer is.
  if (exec && answer.allow) {
    if (const auto loader = programInterpreterOfFile(handle->fd())) {
      if (const auto identity = identityOf(*loader)) {
        LoaderExpectation expected{identity->device, identity->inode, startTimeOf(pid).value_or(0),
                                   message.process().executable.path};
        std::lock_guard lock(stateMutex_);
        loaders_.insert({identity->device, identity->inode});
        loaderExpected_[pid] = std::move(expected);
      }
    }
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

std::optional<FanotifyClient::LoaderExpectation> FanotifyClient::takeLoaderExpectation(pid_t pid) {
  std::lock_guard lock(stateMutex_);
  const auto found = loaderExpected_.find(pid);
  if (found == loaderExpected_.end()) return std::nullopt;
  auto expected = std::move(found->second);
  loaderExpected_.erase(found);
  return expected;
}

bool FanotifyClient::isKnownLoader(std::uint64_t device, std::uint64_t inode) {
  std::lock_guard lock(stateMutex_);
  return loaders_.contains({device, inode});
}

void FanotifyClient::readProcessEvents() {
  const bool complete = connector_.drain([this](const ProcConnector::Event& event) {
    if (event.kind == ProcConnector::Event::Kind::Exec) {
      auto executable = readLink(procPath(event.pid, "exe"));
      std::lock_guard lock(stateMutex_);
      executables_[event.pid] = std::move(executable);
      return;
    }
    deliverExit(event.pid, event.exitStatus);
  });
  if (!complete) rescanAfterOverflow();
}

void FanotifyClient::deliverExit(pid_t pid, int status) {
  ProcessRecord process{pid, 0, 0, 0, {}};
  bool deliver = false;
  {
    std::lock_guard lock(stateMutex_);
    const auto known = executables_.find(pid);
    if (known != executables_.end()) {
      process.executable.path = std::move(known->second);
      executables_.erase(known);
    }
    loaderExpected_.erase(pid);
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
  }
  for (const auto pid : known) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) deliverExit(pid, 0);
  }
}

}  // namespace platform::es
