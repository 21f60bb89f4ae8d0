/*
 * Takes each message from a backend to its answer. A message comes in through receive(), which may
 * allow it by the executable filter, answer it from the cache, or watch its deadline and hand it
 * to the handler. Respond calls, cache hits, muted messages and overdue messages all end in
 * answer(), where claiming the message decides which one counts. The deadline watch is shared with
 * the clock's tasks, so a task that outlives the client finds the watch closed and leaves the
 * client alone.
 */
#include "platform/endpointsecurity/ClientBase.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace platform::es {

namespace {

// Types other than AuthOpen map to Exec, which is sound because callers first get a file from
// cachedFile(), and that exists just for launches and opens.
ResultCache::Kind cacheKind(EventType type) {
  return type == EventType::AuthOpen ? ResultCache::Kind::Open : ResultCache::Kind::Exec;
}

// The file whose version a cached answer is about, for the events that can be cached.
const FileRecord* cachedFile(const Message& message) {
  // For a launch this is the program being started, not the process that starts it.
  if (const auto* exec = message.get<ExecEvent>()) return &exec->target.executable;
  if (const auto* open = message.get<OpenEvent>()) return &open->file;
  return nullptr;
}

// The answer that lets an event go ahead unchanged.
std::uint32_t allowFlags(const Message& message) {
  return message.eventType() == EventType::AuthOpen ? kAllOpenFlags : 1u;
}

}  // namespace

ClientBase::ClientBase(Handler handler, ClientOptions options, std::shared_ptr<Clock> clock)
    : handler_(std::move(handler)),
      options_(options),
      clock_(clock ? std::move(clock) : std::make_shared<SteadyClock>()),
      cache_(options.cacheCapacity) {}

ClientBase::~ClientBase() { stopWatching(); }

// Taking the lifetime lock exclusively waits for an overdue answer in progress, so calling this
// from within such an answer would deadlock. A second call, as from the base destructor, changes
// nothing.
void ClientBase::stopWatching() {
  std::unique_lock lifetime(watch_->lifetime);
  std::lock_guard lock(watch_->mutex);
  watch_->closed = true;
  watch_->unanswered.clear();
}

void ClientBase::stampReceived(Message& message, std::optional<Clock::TimePoint> receivedAt) {
  // The deadline counts from receipt: a message received at 10 s with a 60 s limit is due at 70 s,
  // even if it is stamped at 12 s.
  message.stamp(receivedAt.value_or(clock_->now()) + options_.deadline, nextSequence_++);
  if (message.readAt() == Message::TimePoint{}) message.markRead(std::chrono::steady_clock::now());
}

void ClientBase::deliverOnlyFromExecutables(std::vector<std::string> executables) {
  deliveredExecutables_.store(
      executables.empty()
          ? nullptr
          : std::make_shared<const std::vector<std::string>>(std::move(executables)));
}

bool ClientBase::deliversSomeExecutablesOnly() const {
  return deliveredExecutables_.load() != nullptr;
}

bool ClientBase::deliversExecutable(const std::string& executable) const {
  // The loaded pointer keeps this list alive for the search even if another thread replaces it
  // meanwhile.
  const auto only = deliveredExecutables_.load();
  return !only || std::find(only->begin(), only->end(), executable) != only->end();
}

void ClientBase::receive(const MessageRef& message, std::optional<Clock::TimePoint> receivedAt) {
  // The filter comes before the cache, so a process outside the list is allowed even where a
  // denial is cached for the file. Notifications are not filtered.
  if (message->actionType() == ActionType::Auth &&
      !deliversExecutable(message->process().executable.path)) {
    answerMuted(message);
    return;
  }
  stampReceived(*message, receivedAt);
  if (message->actionType() == ActionType::Auth) {
    if (const auto* file = cachedFile(*message)) {
      if (const auto cached = cache_.find(cacheKind(message->eventType()), *file)) {
        // For an open, any nonzero flags count as allowed; for a launch, only 1 does.
        const bool allow =
            message->eventType() == EventType::AuthOpen ? *cached != 0 : *cached == 1;
        answer(message, Answer{allow, *cached, false, AnswerSource::Cache});
        ++answeredFromCache_;
        return;
      }
    }
    // Watching must start before the handler runs: another thread may answer at once, and answer()
    // can only remove an entry that is already there.
    watchDeadline(message);
  }
  ++delivered_;
  handler_(*this, message);
}

void ClientBase::answerMuted(const MessageRef& message) {
  stampReceived(*message);
  if (message->actionType() != ActionType::Auth) return;
  answer(message, Answer{true, allowFlags(*message), false, AnswerSource::Muted});
  ++answeredMuted_;
}

RespondResult ClientBase::respondAuthResult(const MessageRef& message, AuthResult result,
                                            bool cache) {
  if (message->actionType() != ActionType::Auth || message->eventType() == EventType::AuthOpen) {
    return RespondResult::NotAnswerable;
  }
  const bool allow = result == AuthResult::Allow;
  return answer(message, Answer{allow, allow ? 1u : 0u, cache, AnswerSource::Handler});
}

RespondResult ClientBase::respondFlagsResult(const MessageRef& message, std::uint32_t flags,
                                             bool cache) {
  if (message->eventType() != EventType::AuthOpen) return RespondResult::NotAnswerable;
  return answer(message, Answer{flags != 0, flags, cache, AnswerSource::Handler});
}

RespondResult ClientBase::answer(const MessageRef& message, const Answer& given) {
  if (message->actionType() != ActionType::Auth) return RespondResult::NotAnswerable;
  // The claim comes before the write, so exactly one caller goes on. If its write fails, a later
  // answer still gets DuplicateResponse.
  if (!message->claimAnswer()) return RespondResult::DuplicateResponse;
  {
    // The lock ends before writeAnswer(), so a slow write does not hold up the watch. Messages
    // that were never watched, such as cache hits, have nothing to erase.
    std::lock_guard lock(watch_->mutex);
    watch_->unanswered.erase(message->sequence());
  }
  const auto result = writeAnswer(*message, given);
  message->markAnswered(std::chrono::steady_clock::now());
  // An answer that did not get through is not cached, as later events would then repeat it.
  if (given.cache && result == RespondResult::Success) {
    if (const auto* file = cachedFile(*message)) {
      cache_.store(cacheKind(message->eventType()), *file, given.flags);
    }
  }
  return result;
}

bool ClientBase::clearCache() {
  cache_.clear();
  return true;
}

void ClientBase::watchDeadline(const MessageRef& message) {
  std::lock_guard lock(watch_->mutex);
  if (watch_->closed) return;
  watch_->unanswered.emplace(message->sequence(), message);
  // One task at a time is enough, because it arms the next one itself while messages remain.
  if (!watch_->armed) armBackstop(message->deadline());
}

void ClientBase::armBackstop(Clock::TimePoint when) {
  watch_->armed = true;
  clock_->runAt(when, [this, watch = watch_] {
    std::shared_lock lifetime(watch->lifetime);
    // Checked before any member of the client is used, since the client may be gone; the task's
    // own copy of the pointer keeps the watch alive.
    if (watch->closed) return;
    answerOverdue();
  });
}

void ClientBase::answerOverdue() {
  std::vector<MessageRef> overdue;
  {
    // Overdue messages are gathered under the mutex but answered after it is released, because
    // answer() locks the same mutex.
    std::lock_guard lock(watch_->mutex);
    const auto now = clock_->now();
    watch_->armed = false;
    auto entry = watch_->unanswered.begin();
    while (entry != watch_->unanswered.end()) {
      auto message = entry->second.lock();
      // A deadline equal to now is overdue. With deadlines at 70 s and 75 s and now at 70 s, the
      // first is collected and the task is armed again for 75 s.
      if (message && message->deadline() > now) {
        armBackstop(message->deadline());
        break;
      }
      if (message) overdue.push_back(std::move(message));
      entry = watch_->unanswered.erase(entry);
    }
  }
  for (const auto& message : overdue) {
    const bool deny = message->deniedAtDeadline();
    const auto result =
        answer(message, deny ? Answer{false, 0, false, AnswerSource::Deadline}
                             : Answer{true, allowFlags(*message), false, AnswerSource::Deadline});
    // The handler answered after the message was collected, so it is neither counted nor logged as
    // overdue.
    if (result == RespondResult::DuplicateResponse) continue;
    ++answeredAtDeadline_;
    log_.error("No answer by the deadline: {} {} of pid {} ({})", deny ? "denying" : "allowing",
               eventTypeName(message->eventType()), message->process().pid,
               respondResultName(result));
  }
}

ClientStatistics ClientBase::statistics() const {
  return ClientStatistics{delivered_.load(), answeredFromCache_.load(), answeredMuted_.load(),
                          answeredAtDeadline_.load(), readerWakeups_.load()};
}

}  // namespace platform::es
