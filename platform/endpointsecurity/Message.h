#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/endpointsecurity/EsTypes.h"
#include "platform/io/UniqueFd.h"
#include "platform/process/ProcessHandle.h"

namespace platform::es {

// A file as an event names it: its path and the facts that identify this version of it.
struct FileRecord {
  std::string path;
  // The path was cut, or cannot be read at all.
  bool pathTruncated = false;
  // The file has no name in the agent's own mount namespace (it was reached through another
  // namespace's mount, or deleted there): `path` is only what the acting process sees.
  bool pathUnnamed = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::int64_t changeSeconds = 0;  // st_ctim
  std::int64_t changeNanoseconds = 0;
  std::uint64_t size = 0;  // bytes

  // The file's identity in the system's 64-bit form: the device (as 32 bits) above the inode.
  std::uint64_t vnodeId() const { return (device & 0xffffffffu) << 32 | inode; }
};

// A process as an event names it. For a launch the target is the new image: its effective ids
// are those the image runs with, its executable the file being started.
struct ProcessRecord {
  pid_t pid = 0;
  pid_t ppid = 0;
  uid_t euid = 0;
  gid_t egid = 0;
  FileRecord executable;
};

struct ExecEvent {
  ProcessRecord target;
  // The new program's arguments, where the platform shows them (it does not at the moment of
  // a launch on Linux: the vector stays empty).
  std::vector<std::string> arguments;
  // The file is a program loader started on its own, with the program it is to load as an
  // argument that cannot be seen here: only an explicit allow may let it run. Where the backend
  // reads the file itself, Message::startsProgramLoader() tells it instead.
  bool programLoader = false;
  // Other names the launched file had while its launch waited (it was moved meanwhile), the one
  // it was started by among them: each is judged like its path.
  std::vector<std::string> otherNames;
  // It may have been moved while its launch waited, and the name it was started by cannot be
  // told (reports of moves were lost).
  bool namesUnknown = false;
  // The acting process's start time (clock ticks since boot; an exec keeps it) as read with the
  // event, so that whoever decides need not read it again; nothing when it was not read.
  std::optional<unsigned long long> startTime;
  // The acting process, held by the pidfd the event named, where the backend has one: while it
  // holds its pid, the pid is that process's.
  std::shared_ptr<const platform::ProcessHandle> process;
};

struct OpenEvent {
  FileRecord file;
  std::int32_t openFlags = 0;
};

struct CreateEvent {
  // A new name in a folder (the only form reported here).
  FileRecord directory;
  std::string newName;
};

struct RenameEvent {
  enum class DestinationKind { ExistingFile, NewPath };
  FileRecord source;
  DestinationKind destinationKind = DestinationKind::NewPath;
  FileRecord existingFile;  // with ExistingFile
  FileRecord directory;     // with NewPath
  std::string newName;      // with NewPath
};

struct UnlinkEvent {
  FileRecord target;
  FileRecord parentDirectory;
};

struct ReaddirEvent {
  FileRecord target;
};

struct ExitEvent {
  int status = 0;
};

struct AuthorizationPetitionEvent {
  std::optional<ProcessRecord> petitioner;
  std::vector<std::string> rights;
};

struct AuthorizationJudgementEvent {
  struct Result {
    std::string right;
    bool granted = false;
  };
  std::optional<ProcessRecord> petitioner;
  std::vector<Result> results;
};

using EventPayload =
    std::variant<std::monostate, ExecEvent, OpenEvent, CreateEvent, RenameEvent, UnlinkEvent,
                 ReaddirEvent, ExitEvent, AuthorizationPetitionEvent, AuthorizationJudgementEvent>;

// What a backend keeps with a message until its last reference goes (the kernel's handle of a
// waiting event, for one): released only then, so a late answer can never reach another event.
class MessageHandle {
 public:
  virtual ~MessageHandle() = default;
  // The open file the event is about, where the platform hands one over; -1 otherwise.
  virtual int fileDescriptor() const { return -1; }
  // The same descriptor, shared: whoever keeps it keeps the file open as the event has it,
  // without a descriptor of its own to make and close. Nothing where fileDescriptor() is -1.
  virtual std::shared_ptr<const UniqueFd> sharedFile() const { return nullptr; }
  // Whether a launch starts a program loader on its own, read from the file itself when first
  // asked; nothing where the backend does not read it (ExecEvent::programLoader tells then).
  virtual std::optional<bool> startsProgramLoader() const { return std::nullopt; }
};

// One event delivered to a client. Messages are shared: holding a reference keeps the event
// answerable; answering twice is refused. The answer state is the only part that changes.
class Message {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  Message(EventType eventType, ActionType actionType, ProcessRecord process, EventPayload event)
      : eventType_(eventType),
        actionType_(actionType),
        process_(std::move(process)),
        event_(std::move(event)) {}
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  EventType eventType() const { return eventType_; }
  ActionType actionType() const { return actionType_; }
  // The acting process: for a launch the process before the exec.
  const ProcessRecord& process() const { return process_; }
  const EventPayload& event() const { return event_; }
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&event_);
  }
  // When an authorization must be answered by; stamped when the message was received.
  TimePoint deadline() const { return deadline_; }
  std::uint64_t sequence() const { return sequence_; }
  bool answered() const { return answered_.load(std::memory_order_acquire); }
  // When the backend read the event, and when its answer was written (nothing before): where a
  // launch's time goes, for the benchmarks.
  TimePoint readAt() const { return readAt_; }
  std::optional<TimePoint> answeredAt() const {
    const auto at = answeredAt_.load(std::memory_order_acquire);
    if (at == TimePoint::rep{}) return std::nullopt;
    return TimePoint(TimePoint::duration(at));
  }
  // Whether its decision waited for a thread to be made on (behind other launches' decisions),
  // as whoever holds it noted: where a launch's time goes, for the benchmarks and tests.
  bool waitedForADecisionThread() const {
    return waitedForADecisionThread_.load(std::memory_order_acquire);
  }
  // When the backend last saw its queue of events empty before reading this one (it was queued
  // later); where the backend does not tell, when it was read.
  TimePoint queuedAfter() const { return queuedAfter_ == TimePoint{} ? readAt_ : queuedAfter_; }
  // Whether the thread that reads events did others' work while it may already have been queued,
  // before deciding it or handing it on (another user's launch decided there, mounts followed
  // there), as the backend and whoever holds it noted: where a launch's time goes, for the tests.
  bool waitedForTheReader() const { return waitedForTheReader_.load(std::memory_order_acquire); }

  // For backends and the common client part.
  void stamp(TimePoint deadline, std::uint64_t sequence) {
    deadline_ = deadline;
    sequence_ = sequence;
  }
  void markRead(TimePoint at) { readAt_ = at; }
  void markQueuedAfter(TimePoint at) { queuedAfter_ = at; }
  void markAnswered(TimePoint at) {
    answeredAt_.store(at.time_since_epoch().count(), std::memory_order_release);
  }
  void markWaitedForADecisionThread() {
    waitedForADecisionThread_.store(true, std::memory_order_release);
  }
  void markWaitedForTheReader() { waitedForTheReader_.store(true, std::memory_order_release); }
  // True for the one caller that may answer.
  bool claimAnswer() { return !answered_.exchange(true, std::memory_order_acq_rel); }
  // What the client answers itself should the message still be unanswered at its deadline:
  // allow, unless whoever holds it asks for a denial while nothing but a person's answer, or
  // its own process's or user's earlier events, keeps it waiting. May change until answered.
  void denyAtDeadline(bool deny) { deniedAtDeadline_.store(deny, std::memory_order_release); }
  bool deniedAtDeadline() const { return deniedAtDeadline_.load(std::memory_order_acquire); }
  void attachHandle(std::shared_ptr<MessageHandle> handle) { handle_ = std::move(handle); }
  MessageHandle* handle() const { return handle_.get(); }
  // The open file the event is about (for a launch, the very file the kernel is about to run),
  // valid while the message is held; -1 where the platform hands none over. Facts of the file
  // are read through it, never by reopening its path, which another process can change.
  int fileDescriptor() const { return handle_ ? handle_->fileDescriptor() : -1; }
  std::shared_ptr<const UniqueFd> sharedFile() const {
    return handle_ ? handle_->sharedFile() : nullptr;
  }
  // Whether this launch starts a program loader on its own (see ExecEvent::programLoader).
  bool startsProgramLoader() const {
    const auto* exec = get<ExecEvent>();
    if (!exec) return false;
    if (const auto known = handle_ ? handle_->startsProgramLoader() : std::nullopt) return *known;
    return exec->programLoader;
  }

 private:
  EventType eventType_;
  ActionType actionType_;
  ProcessRecord process_;
  EventPayload event_;
  TimePoint deadline_{};
  std::uint64_t sequence_ = 0;
  TimePoint readAt_{};
  TimePoint queuedAfter_{};
  std::atomic<TimePoint::rep> answeredAt_{};
  std::atomic<bool> answered_{false};
  std::atomic<bool> deniedAtDeadline_{false};
  std::atomic<bool> waitedForADecisionThread_{false};
  std::atomic<bool> waitedForTheReader_{false};
  std::shared_ptr<MessageHandle> handle_;
};

using MessageRef = std::shared_ptr<Message>;

}  // namespace platform::es
