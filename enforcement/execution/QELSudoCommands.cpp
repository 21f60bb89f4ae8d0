/*
 * Answers the sudo plug-in's calls by moving each command through up to three tables. An
 * evaluation that needs the user leaves an entry under the command's pid, which awaiting,
 * completing or cancelling then reads or ends. A server approval is held separately by event index
 * until its request reaches a final status. An answer of run-as-root puts the event into the
 * approved commands, where the matching launch, or the exit of sudo, takes it out. The pattern
 * throughout is to claim an entry under the lock, release the lock, then reply or call out.
 */
#include "enforcement/execution/QELSudoCommands.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "enforcement/execution/QELExecutionController.h"
#include "enforcement/execution/approvals/ApprovalRequestResponse.h"
#include "enforcement/execution/approvals/ApprovalsWebClient.h"
#include "enforcement/execution/notification/QELNotificationQueue.h"
#include "enforcement/policy/log/QelLogCategories.h"
#include "enforcement/policy/records/QELEventProvider.h"
#include "enforcement/policy/records/QELProcInfo.h"
#include "enforcement/policy/records/SyntheticProcessIds.h"
#include "platform/xpc/XpcConnection.h"

namespace qel {
namespace {

// Text for log lines only. Path comparisons use the event's own filePath, because "(null)" would
// otherwise pass for a real path.
std::string pathOf(const QELStoredEvent& event) { return event.filePath.value_or("(null)"); }
std::string pidOf(const QELStoredEvent& event) {
  return event.pid ? std::to_string(*event.pid) : std::string("(null)");
}

// Any status outside this list leaves an online approval in its table, with its caller still
// waiting.
bool isFinalStatus(std::int64_t status) {
  return status == QELEventRequest::approved || status == QELEventRequest::denied ||
         status == QELEventRequest::offlineVerified || status == QELEventRequest::cancelled ||
         status == QELEventRequest::failed;
}

// The connection whose call is being served, with a close observer that runs the step; none
// for a call from inside this process.
struct CallerLink {
  // Weak, so a stored wait does not keep its connection alive; whoever removes the observer later
  // has to lock it first.
  std::weak_ptr<platform::XpcConnection> connection;
  // Empty both for a call from inside this process and for a connection that gave no observer;
  // closed tells the two apart.
  std::optional<std::uint64_t> observer;
  bool closed = false;
};

// Gets the connection from the call being served, so it has to run on that call's thread. When a
// connection exists but hands out no observer, the link counts as closed: onClose will not run,
// and the calling method must drop its own wait.
CallerLink linkToCaller(std::function<void()> onClose) {
  CallerLink link;
  const auto connection = platform::XpcConnection::current();
  if (!connection) return link;
  link.connection = connection;
  link.observer = connection->addCloseObserver(std::move(onClose));
  link.closed = !link.observer;
  return link;
}

// Whether a shell's launch runs the approved command and nothing more. Its arguments come
// joined by line breaks, the shell's own name first; so that a line break inside an argument
// (which the shell reads as a second command) cannot pass for a separator, the approved path
// must be the last argument and every argument between the name and it an option ("-c",
// "-e"). No argument may hold what makes a shell run more than one command.
bool shellRunsOnly(std::string_view arguments, std::string_view approved) {
  // A path that contains one of these is refused even when it equals the approved one, since the
  // shell would not treat it as a single command. For example, an approved "/opt/a;b" can be
  // launched directly but not through a shell.
  static constexpr std::string_view kCommandSeparators[] = {";", "&", "|", "$(", "`", "\n"};
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto end = arguments.find('\n', start);
    // On the last part end is npos, so the length is far too large and substr cuts it at the end
    // of the text. Empty parts are kept: "sh\n\n/bin/ls" gives three parts, and the empty middle
    // one later fails the option test.
    parts.push_back(arguments.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // At least the shell's name and the command are needed. "zsh\n-c\n/bin/ls" passes for /bin/ls,
  // while "zsh\n-c\n/bin/ls\n/bin/rm" fails because its last part is another path.
  if (parts.size() < 2 || parts.back() != approved) return false;
  for (const auto separator : kCommandSeparators)
    if (approved.find(separator) != std::string_view::npos) return false;
  // Starts after the name and stops before the command, so with two parts it does not run at all.
  // Each part between must be a dash followed by letters only: "-c" passes, while "-", "--login"
  // and "-c1" are refused.
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    const auto option = parts[i];
    const bool letters =
        option.size() >= 2 && option.front() == '-' &&
        std::all_of(option.begin() + 1, option.end(), [](char c) { return std::isalpha(c) != 0; });
    if (!letters) return false;
  }
  return true;
}

}  // namespace

// The shared pointer keeps the mutex itself alive during the step, and holding the mutex makes the
// destructor wait for a step in progress. The mutex is not recursive, so a step, including any
// reply it sends, must not set off another observer of this object on the same thread or destroy
// the object.
template <typename Step>
void QELSudoCommands::ifAlive(const std::weak_ptr<Alive>& alive, Step&& step) {
  const auto held = alive.lock();
  if (!held) return;
  std::lock_guard lock(held->mutex);
  if (held->self) step(*held->self);
}

QELSudoCommands::QELSudoCommands(QELExecutionController& controller)
    : controller_(controller),
      log_(qelLogger(LogCategory::execController)),
      alive_(std::make_shared<Alive>()) {
  // Observers hold only weak references to this record, so they neither extend this object's life
  // nor need its address.
  alive_->self = this;
}

// Cuts off the observers first and only then empties out the tables. After self is null no close
// or status callback can get in, and one already running has finished, so the loops below see
// tables that callbacks no longer change.
QELSudoCommands::~QELSudoCommands() {
  {
    std::lock_guard lock(alive_->mutex);
    alive_->self = nullptr;
  }
  // Replies still kept are released unanswered, which their callers see as an error.
  std::lock_guard lock(mutex_);
  for (auto& [pid, pending] : pendingSudoPluginRequests_)
    for (auto& waiter : pending.waiters) forget(waiter.connection, waiter.closeObserver);
  for (auto& [idx, approval] : pendingSudoPluginEventRequests_) {
    approval.request->removeStatusObserver(approval.statusObserver);
    forget(approval.connection, approval.closeObserver);
  }
}

// Does nothing without an observer id or when the connection is already gone, so callers can pass
// a link whose observer was handed over or was not obtained.
void QELSudoCommands::forget(const std::weak_ptr<platform::XpcConnection>& connection,
                             const std::optional<std::uint64_t>& closeObserver) {
  if (!closeObserver) return;
  if (const auto live = connection.lock()) live->removeCloseObserver(*closeObserver);
}

void QELSudoCommands::setRequestOptions(QELEventRequest::Options options) {
  std::lock_guard lock(mutex_);
  requestOptions_ = std::move(options);
}

// Settings are read on first use and then kept. The client is filled in separately, so options
// given through setRequestOptions without a client still get the controller's. The result is a
// copy, which lets the caller make its server request without the lock.
QELEventRequest::Options QELSudoCommands::requestOptions() {
  std::lock_guard lock(mutex_);
  if (!requestOptions_) requestOptions_ = QELEventRequest::Options::fromSettings();
  if (!requestOptions_->client) requestOptions_->client = controller_.approvalsClient();
  return *requestOptions_;
}

// Takes all four numbers under one lock, so they describe the same moment.
QELSudoCommands::Counts QELSudoCommands::counts() const {
  std::lock_guard lock(mutex_);
  Counts counts;
  counts.requests = pendingSudoPluginRequests_.size();
  for (const auto& [pid, pending] : pendingSudoPluginRequests_)
    counts.waits += pending.waiters.size();
  counts.eventRequests = pendingSudoPluginEventRequests_.size();
  counts.commands = pendingSudoCommands_.size();
  return counts;
}

// Sudo describes its command with its own pid plus the reserved offset; a caller may only speak
// for its own command.
bool QELSudoCommands::callerMatches(std::int64_t pid, const char* operation) const {
  // A call made inside this process has no current connection and passes. For a plug-in call the
  // pid in the message must be derived from the peer's pid: a sudo with pid 500 may only name 500
  // plus the offset, not 500 itself.
  const auto connection = platform::XpcConnection::current();
  if (!connection || !connection->peerCredentials()) return true;
  const auto callerPid = connection->peerCredentials()->pid;
  if (pid == sudoSubprocessPid(callerPid)) return true;
  log_.error("Refused {}: pid {} is not the calling process {} plus the sudo offset", operation,
             pid, callerPid);
  return false;
}

// Turns the policy result into one of the conversation's answers and replies exactly once on each
// path. A missing process record, a missing result or an exception gives kError, whereas an
// evaluation that finished without success gives kDeferToSudo.
void QELSudoCommands::evaluateSudoCommand(const DecisionMessage& message, EvaluateReply reply) {
  const std::string path(message.pathText());
  log_.debug("Evaluating command line \"{}\" (pid {})...", message.argumentsText(), message.pid);
  if (!callerMatches(message.pid, "evaluateSudoCommand")) {
    reply(kError, std::nullopt);
    return;
  }
  std::optional<QELStoredEvent> event;
  std::int64_t answer = kError;
  try {
    auto process = QELProcInfo::initWithMessage(message);
    if (!process) throw std::runtime_error("no process record for the command");
    const auto result = controller_.internalEvaluatePolicies(process);
    if (!result) throw std::runtime_error("the evaluation stopped");
    // Used only in log messages; the message's own path stands in when the process record has no
    // file information.
    const auto filePath = process->fileInfo ? process->fileInfo->path() : path;
    if (!result->wasSuccessful()) {
      // The cases differ only in what is logged. Every unsuccessful status goes on to the same
      // kDeferToSudo answer below.
      switch (result->statusCode) {
        case QELPolicyEvaluationResult::kStatusNoPolicies:
          log_.info("Policy evaluation failed: no policies found in current configuration");
          break;
        case QELPolicyEvaluationResult::kStatusException:
          log_.info("Policy evaluation failed");
          break;
        case QELPolicyEvaluationResult::kStatusIgnored:
          log_.info("Process ignored");
          break;
        default:
          log_.error("Policy evaluation failed: unknown error (code {})", result->statusCode);
      }
      log_.info("Deferring to sudo for command \"{}\"", path);
      // An empty event is made when the evaluation stored none, so that the status code below
      // always has an event to travel in.
      event = result->storedEvent.value_or(QELStoredEvent());
      auto info =
          event->sudoPluginInfo.value_or(std::map<std::string, QELStoredEvent::SudoPluginValue>{});
      info["evaluationErrorCode"] = result->statusCode;
      event->sudoPluginInfo = std::move(info);
      answer = kDeferToSudo;
    } else if (!result->didPoliciesApply) {
      log_.debug("No policies apply to command \"{}\"", filePath);
      answer = kDeferToSudo;
    } else if (result->getKernelResponse() == QELPolicyEvaluationResult::kDeny) {
      log_.debug("Policy blocks command \"{}\"", filePath);
      answer = kDenied;
    } else {
      event = result->storedEvent;
      std::optional<std::string> runAsUser;
      if (event && event->sudoPluginInfo)
        if (const auto found = event->sudoPluginInfo->find("runAsUsername");
            found != event->sudoPluginInfo->end()) {
          const auto* user = std::get_if<std::string>(&found->second);
          runAsUser = user ? *user : std::string();
        }
      // Tested before the run-as cases because the user's answer has to come first; an elevation
      // granted by policy must not be reported while approval or justification is still open.
      if (!result->canSendResponseToKernel) {
        if (event && event->approvalTypeId && !event->approvalTypeId->empty())
          log_.debug("Command \"{}\" requires approval", filePath);
        else
          log_.debug("Command \"{}\" requires justification", filePath);
        // The log text above tells approval from justification, but both wait in the same way.
        answer = kWaitForUser;
      } else if (runAsUser) {
        log_.debug("Policy allows command \"{}\" to run as user \"{}\"", filePath, *runAsUser);
        answer = kRunAsUser;
      } else if (result->hasAdjustEffectiveProcessRightsAction) {
        log_.debug("Policy allows command \"{}\" to run as root", filePath);
        answer = kRunAsRoot;
      } else {
        log_.debug("No policy blocks command \"{}\"", filePath);
        answer = kDeferToSudo;
      }
    }
  } catch (const std::exception& error) {
    log_.error("Critical exception evaluating policies for command \"{}\": {}", path, error.what());
    answer = kError;
  }
  // The entry is made before the reply is sent. The plug-in may start waiting as soon as it has
  // the reply, and a wait that found no entry would be answered with nothing.
  if (answer == kWaitForUser) {
    log_.debug("Recording pending sudo plugin request for pid = {}", message.pid);
    // The user's answer comes from the user application, and is checked against this.
    if (event && controller_.helperNotifierQueue())
      controller_.helperNotifierQueue()->sentEvents().record(*event);
    std::lock_guard lock(mutex_);
    // A new evaluation for the pid starts over; a wait still kept for it stays with it.
    pendingSudoPluginRequests_[message.pid].value = kWaitForUser;
  }
  reply(answer, std::move(event));
}

// Either takes an answer that is already there, erasing the entry so it is read once, or stores
// the reply as a waiter. The waiter is stored before the close observer is attached, so an answer
// or a disconnect can arrive in between; the steps after the first lock deal with both.
void QELSudoCommands::awaitSudoCommandAdvancedMessageApproval(const QELStoredEvent& event,
                                                              AwaitReply reply) {
  log_.debug("Awaiting sudo command approval notification for \"{}\" (pid {})...", pathOf(event),
             pidOf(event));
  if (!event.pid || !callerMatches(*event.pid, "awaitSudoCommandAdvancedMessageApproval")) {
    reply(std::nullopt);
    return;
  }
  const auto pid = *event.pid;
  // Zero means that no waiter was stored, which works because nextWaiter_ starts at 1.
  std::uint64_t id = 0;
  std::optional<std::int64_t> known;
  {
    std::lock_guard lock(mutex_);
    const auto found = pendingSudoPluginRequests_.find(pid);
    if (found != pendingSudoPluginRequests_.end() && found->second.value == kWaitForUser) {
      id = nextWaiter_++;
      found->second.waiters.push_back({id, std::move(reply), {}, std::nullopt});
    } else if (found != pendingSudoPluginRequests_.end()) {
      known = found->second.value;
      pendingSudoPluginRequests_.erase(found);
    }
  }
  // The reply was moved into the table only when id is set, so it is still usable here. An absent
  // entry gives nullopt, which differs from an answer of 0.
  if (id == 0) {
    log_.debug("Sudo command approval response = {}",
               known ? std::to_string(*known) : std::string("(null)"));
    reply(known);
    return;
  }
  // Captures the pid and waiter id rather than the entry, because the entry may be erased or made
  // anew before the connection closes.
  auto link = linkToCaller([alive = std::weak_ptr<Alive>(alive_), pid, id] {
    ifAlive(alive, [&](QELSudoCommands& self) { self.dropWait(pid, id); });
  });
  // The connection ended before it could be observed, so the stored waiter is removed by hand and
  // its reply is not sent.
  if (link.closed) {
    dropWait(pid, id);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    const auto found = pendingSudoPluginRequests_.find(pid);
    if (found != pendingSudoPluginRequests_.end())
      for (auto& waiter : found->second.waiters)
        if (waiter.id == id) {
          waiter.connection = link.connection;
          // Handing over the id empties link.observer, which makes the final forget a no-op. If
          // the waiter is already gone, the id stays in the link and that forget removes the
          // observer.
          waiter.closeObserver = std::exchange(link.observer, std::nullopt);
        }
  }
  // Answered between the two locks: the observer has nothing left to drop.
  forget(link.connection, link.observer);
}

// Ends one waiter by id and leaves other waiters for the same pid alone.
void QELSudoCommands::dropWait(std::int64_t pid, std::uint64_t waiterId) {
  std::lock_guard lock(mutex_);
  const auto found = pendingSudoPluginRequests_.find(pid);
  if (found == pendingSudoPluginRequests_.end()) return;
  auto& waiters = found->second.waiters;
  const auto before = waiters.size();
  std::erase_if(waiters, [&](const Waiter& waiter) { return waiter.id == waiterId; });
  // An entry that did not hold this waiter must stay. If waiter 7 was answered and the pid was
  // then evaluated again, a late close for 7 meets a new entry with no waiters; without this
  // return the empty test below would erase it.
  if (waiters.size() == before) return;
  log_.debug("Dropping the sudo command wait of pid {}: its caller went away", pid);
  if (waiters.empty()) pendingSudoPluginRequests_.erase(found);
}

// Settles the final response first, then publishes it to the pid's entry, then replies. Waiters
// already present are answered and the entry erased; with none present, the entry keeps the value
// for a later await call to collect.
void QELSudoCommands::completeSudoCommandApproval(QELStoredEvent event) {
  log_.debug("Completing sudo command approval for {} (pid {}) with response '{}'.", pathOf(event),
             pidOf(event),
             event.response ? std::to_string(*event.response) : std::string("(null)"));
  // The order of the tests matters, since consuming is a side effect: it happens only for an event
  // that has an approval type and the noPolicies response. When consuming fails, the response
  // becomes a denial.
  if (event.approvalTypeId && !event.approvalTypeId->empty() &&
      event.response == EventResponse::noPolicies && !controller_.consumeApprovalForEvent(event))
    event.response = kDenied;
  if (event.response == kRunAsRoot && event.filePath)
    controller_.markAdvancedMessageActionTargetApproved(*event.filePath);
  if (!event.pid) return;
  // A missing response is passed on as 0.
  const auto response = event.response.value_or(0);
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(mutex_);
    const auto found = pendingSudoPluginRequests_.find(*event.pid);
    // An answer for a pid with no entry stops here, so it can neither reply to anyone nor add an
    // approved command.
    if (found == pendingSudoPluginRequests_.end()) return;
    found->second.value = response;
    if (response == kRunAsRoot) {
      // Recorded before the waiters are told, so sudo cannot launch the command before the launch
      // check is able to find it. The atomic count is updated under the same lock as the map.
      pendingSudoCommands_.insert_or_assign(*event.pid, event);
      approvedCommands_.store(pendingSudoCommands_.size());
    }
    waiters = std::move(found->second.waiters);
    // Read by its waiters now, or kept for a wait still to come.
    if (!waiters.empty()) pendingSudoPluginRequests_.erase(found);
  }
  // Runs without the lock, because a reply may lead straight back into this object.
  for (auto& waiter : waiters) {
    forget(waiter.connection, waiter.closeObserver);
    log_.debug("Sudo command approval response = {}", response);
    waiter.reply(response);
  }
}

// Ends up to two independent waits: the one for the user's answer, found by pid, and the online
// approval, found by event index. Either may be missing without stopping the other.
void QELSudoCommands::cancelSudoCommandApproval(QELStoredEvent event) {
  log_.debug("Cancelling sudo command approval for \"{}\" (pid {})...", pathOf(event),
             pidOf(event));
  if (event.pid && !callerMatches(*event.pid, "cancelSudoCommandApproval")) return;
  bool wasPending = false;
  std::vector<Waiter> waiters;
  if (event.pid) {
    std::lock_guard lock(mutex_);
    const auto found = pendingSudoPluginRequests_.find(*event.pid);
    if (found != pendingSudoPluginRequests_.end()) {
      wasPending = true;
      // With no waiter yet, the entry stays with this value, so a later await call reads the
      // cancellation instead of waiting.
      found->second.value = kCancelled;
      waiters = std::move(found->second.waiters);
      if (!waiters.empty()) pendingSudoPluginRequests_.erase(found);
    }
  }
  for (auto& waiter : waiters) {
    forget(waiter.connection, waiter.closeObserver);
    waiter.reply(kCancelled);
  }
  // The notification and the target's cancellation depend on an entry having existed, so repeating
  // the call after a waiter was answered sends nothing more.
  if (wasPending) {
    event.response = kCancelled;
    event.operation = EventOperation::sudoPlugin;
    log_.debug("Sending notification for event {} with response {}", event.description(),
               kCancelled);
    if (const auto& queue = controller_.helperNotifierQueue()) queue->callHelperCallback(event);
    if (event.filePath) controller_.cancelAdvancedMessageActionTarget(*event.filePath);
  }
  if (!event.idx) return;
  std::shared_ptr<QELEventRequest> request;
  {
    std::lock_guard lock(mutex_);
    const auto found = pendingSudoPluginEventRequests_.find(*event.idx);
    // Copied out of the table because setStatus leads to statusChanged on this thread, which takes
    // the same lock and erases the entry. The copy also keeps the request alive through that call.
    if (found != pendingSudoPluginEventRequests_.end()) request = found->second.request;
  }
  // The status observer answers the waiting call, on this thread.
  if (request) request->setStatus(QELEventRequest::cancelled);
}

// Creates the server request first and registers the wait only once the server has given a request
// id. Every failure before that replies kError itself, so the reply is moved into the table only
// on the path where statusChanged will use it.
void QELSudoCommands::evaluateSudoCommandApproval(const QELStoredEvent& event,
                                                  ApprovalReply reply) {
  log_.debug("Evaluating sudo command approval for \"{}\" (pid {})...", pathOf(event),
             pidOf(event));
  if (event.pid && !callerMatches(*event.pid, "evaluateSudoCommandApproval")) {
    reply(kError);
    return;
  }
  if (!event.idx) {
    log_.error("Failed to create approval request; error = {}", "the event has no index");
    reply(kError);
    return;
  }
  const auto options = requestOptions();
  auto request = QELEventRequest::initWithStoredEvent(event, options);
  // Waits for the server on the calling thread, with no lock held.
  const auto response = options.client->createNewApproval(event);
  if (response.errorMessage()) {
    log_.error("Approval request received error from server: {}", *response.errorMessage());
    reply(kError);
    return;
  }
  request->setRequestId(response.approvalRequestId());
  if (!response.approvalRequestId()) {
    log_.error("Failed to create approval request; error = {}",
               response.errorMessage().value_or("(null)"));
    reply(kError);
    return;
  }
  const auto status = response.approvalStatus();
  if (status == ApprovalRequestResponse::kOfflinePinToGenerate ||
      status == ApprovalRequestResponse::kOfflinePinPresent) {
    log_.fault("Offline PIN not yet implemented");
    reply(kError);
    return;
  }
  const auto idx = *event.idx;
  const std::weak_ptr<Alive> alive = alive_;
  OnlineApproval approval;
  approval.request = request;
  approval.event = event;
  approval.reply = std::move(reply);
  // Captures the index and not the request, so the request's observer does not hold a reference
  // back to the request.
  approval.statusObserver = request->addStatusObserver([alive, idx](std::int64_t oldStatus,
                                                                    std::int64_t newStatus) {
    ifAlive(alive, [&](QELSudoCommands& self) { self.statusChanged(idx, oldStatus, newStatus); });
  });
  std::optional<OnlineApproval> replaced;
  {
    std::lock_guard lock(mutex_);
    // Looking up a new index creates an entry with a null request, which is how the next line
    // tells a new wait from one being replaced.
    auto& slot = pendingSudoPluginEventRequests_[idx];
    if (slot.request) replaced = std::move(slot);
    slot = std::move(approval);
  }
  if (replaced) {
    // The same event asked again: the earlier call's wait ends unanswered.
    replaced->request->removeStatusObserver(replaced->statusObserver);
    forget(replaced->connection, replaced->closeObserver);
  }
  // The request is held weakly and serves as an identity check: when the same index has been asked
  // again, the earlier connection's close must not remove the newer approval.
  auto link = linkToCaller([alive, idx, weakRequest = std::weak_ptr<QELEventRequest>(request)] {
    ifAlive(alive,
            [&](QELSudoCommands& self) { self.dropOnlineApproval(idx, weakRequest.lock()); });
  });
  if (link.closed) {
    dropOnlineApproval(idx, request);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    const auto found = pendingSudoPluginEventRequests_.find(idx);
    // The entry may have been finished or replaced since it was stored, so the observer is
    // attached only if it still belongs to this request. Otherwise link.observer stays set and the
    // forget below removes it.
    if (found != pendingSudoPluginEventRequests_.end() && found->second.request == request) {
      found->second.connection = link.connection;
      found->second.closeObserver = link.observer;
      link.observer.reset();
    }
  }
  forget(link.connection, link.observer);
  // Done last and without the lock, as status observers run inside this call and statusChanged
  // locks the tables.
  request->setStatus(QELEventRequest::pending);
}

void QELSudoCommands::dropOnlineApproval(std::uint32_t idx,
                                         const std::shared_ptr<QELEventRequest>& request) {
  std::optional<OnlineApproval> dropped;
  {
    std::lock_guard lock(mutex_);
    const auto found = pendingSudoPluginEventRequests_.find(idx);
    // A null request, from an expired weak pointer, matches no stored entry and so drops nothing.
    if (found == pendingSudoPluginEventRequests_.end() || found->second.request != request) return;
    dropped = std::move(found->second);
    pendingSudoPluginEventRequests_.erase(found);
  }
  log_.debug("Dropping the online approval wait of event {}: its caller went away", idx);
  dropped->request->removeStatusObserver(dropped->statusObserver);
  forget(dropped->connection, dropped->closeObserver);
}

// Maps a final status to the plug-in's answer. Cancelled and offline-verified return the response
// carried by the event as it was first passed in, or 0 when it had none. A missing approval type
// gives kError even for approved or denied, as it is checked first.
std::int64_t QELSudoCommands::answerForFinalStatus(const OnlineApproval& approval,
                                                   std::int64_t status) {
  const auto& event = approval.request->storedEvent();
  if (status == QELEventRequest::cancelled || status == QELEventRequest::offlineVerified)
    return approval.event.response.value_or(0);
  if (!event.approvalTypeId || event.approvalTypeId->empty()) {
    log_.error("Sudo plugin approval request for event {} has no approval type", pidOf(event));
    return kError;
  }
  if (status == QELEventRequest::failed) {
    log_.error("Sudo plugin approval request for event idx {} failed",
               approval.event.idx.value_or(0));
    return kError;
  }
  if (status == QELEventRequest::denied) {
    log_.debug("Completing sudo plugin approval request result: ({}) {}", kDenied, "denied");
    return kDenied;
  }
  auto answer = kRunAsRoot;
  log_.debug("Completing sudo plugin approval request result: ({}) {}", answer, "approved");
  log_.debug("Consuming approval for sudo plugin event");
  // Approval by the server is not enough by itself: the approval must also be consumed, and a
  // failure turns run-as-root into a denial.
  if (!controller_.consumeApprovalForEvent(event)) {
    log_.debug("Could not consume approval for event idx {}", approval.event.idx.value_or(0));
    answer = kDenied;
  }
  return answer;
}

void QELSudoCommands::statusChanged(std::uint32_t idx, std::int64_t oldStatus,
                                    std::int64_t newStatus) {
  if (oldStatus == newStatus) {
    log_.debug("Event request status old == new, no-op.");
    return;
  }
  log_.debug("Event request status change: old '{}' -> new '{}'", oldStatus, newStatus);
  // Intermediate statuses, such as the pending one set when the wait is registered, leave the
  // entry for a later change.
  if (!isFinalStatus(newStatus)) return;
  // Claimed before any slow step, so that one final status answers once.
  std::optional<OnlineApproval> approval;
  {
    std::lock_guard lock(mutex_);
    const auto found = pendingSudoPluginEventRequests_.find(idx);
    if (found == pendingSudoPluginEventRequests_.end()) return;
    approval = std::move(found->second);
    pendingSudoPluginEventRequests_.erase(found);
  }
  approval->request->removeStatusObserver(approval->statusObserver);
  forget(approval->connection, approval->closeObserver);
  const auto answer = answerForFinalStatus(*approval, newStatus);
  log_.debug("Sudo command approval response = {}", answer);
  approval->reply(answer);
}

// Returning false means the launch is still to be evaluated in the normal way; true means it has
// been dealt with here.
bool QELSudoCommands::checkForApprovedSudoCommandMatchingMessage(const DecisionMessage& message) {
  if (approvedCommands_.load() == 0) return false;
  // The launched command is sudo's child, so its parent pid leads to the entry. For a sudo with
  // pid 500 the child's ppid is 500, and the key is 500 plus the offset, the same pid the
  // evaluation used.
  const auto key = sudoSubprocessPid(message.ppid);
  log_.debug("Checking for previously approved sudo command...");
  std::optional<QELStoredEvent> event;
  {
    std::lock_guard lock(mutex_);
    const auto found = pendingSudoCommands_.find(key);
    // Copied rather than removed, since a launch that does not match is denied while the approval
    // stays for the approved command.
    if (found != pendingSudoCommands_.end()) event = found->second;
  }
  if (!event) {
    log_.debug("No matching sudo command event found for process {}", key);
    return false;
  }
  log_.debug("Found pending sudo command event {} for process {}", event->idx.value_or(0), key);
  if (!messageMatchesPathOfPendingEvent(message, *event)) {
    if (const auto& provider = controller_.eventProvider())
      provider->postAction(QELPolicyEvaluationResult::kDeny, message);
    return true;
  }
  {
    // Only the launch that removes the entry is let through.
    std::lock_guard lock(mutex_);
    const auto found = pendingSudoCommands_.find(key);
    // The lock was released during the comparison, so another launch may have taken the entry or a
    // new approval replaced it. Comparing the index again stops this launch from using up an
    // approval it was not matched against; it is denied instead.
    if (found == pendingSudoCommands_.end() || found->second.idx != event->idx) event.reset();
    if (event) pendingSudoCommands_.erase(found);
    approvedCommands_.store(pendingSudoCommands_.size());
  }
  const auto& provider = controller_.eventProvider();
  if (!event) {
    if (provider) provider->postAction(QELPolicyEvaluationResult::kDeny, message);
    return true;
  }
  if (provider) provider->postAction(QELPolicyEvaluationResult::kAllow, message);
  log_.debug("Consuming approval for target '{}'.", pathOf(*event));
  // Comes after the allow has been posted, so its result does not change the launch's answer.
  controller_.consumeApprovalForEvent(*event);
  return true;
}

// Takes sudo's own pid and adds the offset to find the entry. Only the approved command is dropped
// here; entries waiting for the user are ended by their connection closing.
void QELSudoCommands::sudoProcessExited(std::int32_t pid) {
  if (approvedCommands_.load() == 0 || pid <= 0 || isSyntheticProcessId(pid)) return;
  std::optional<QELStoredEvent> ended;
  {
    std::lock_guard lock(mutex_);
    const auto found = pendingSudoCommands_.find(sudoSubprocessPid(pid));
    if (found == pendingSudoCommands_.end()) return;
    ended = std::move(found->second);
    pendingSudoCommands_.erase(found);
    approvedCommands_.store(pendingSudoCommands_.size());
  }
  log_.debug("Sudo process {} ended without launching its approved command '{}'.", pid,
             pathOf(*ended));
}

bool QELSudoCommands::messageMatchesPathOfPendingEvent(const DecisionMessage& message,
                                                       const QELStoredEvent& event) const {
  const std::string path(message.pathText());
  // An event without a path gives an empty string, and both tests below require a non-empty one,
  // so such an event matches no launch.
  const auto approved = event.filePath.value_or("");
  if (!approved.empty() && path == approved) {
    log_.debug(
        "Allowing pid '{}' because its command '{}' was previously approved for the sudo "
        "plugin.",
        message.pid, path);
    return true;
  }
  const auto& shells = controller_.validShells();
  // The shell's path must equal a listed one exactly. With "/bin/zsh" listed and "/usr/bin/id"
  // approved, the arguments "zsh\n-c\n/usr/bin/id" match; adding an argument after the path makes
  // the launch fail.
  if (!approved.empty() && std::find(shells.begin(), shells.end(), path) != shells.end() &&
      shellRunsOnly(message.argumentsText(), approved)) {
    log_.debug(
        "Allowing pid '{}' because it is a shell '{}' running a command '{}' that was "
        "previously approved for the sudo plugin.",
        message.pid, path, approved);
    return true;
  }
  log_.error(
      "Denying pid '{}' because its command '{}' unexpectedly does not match the command '{}' "
      "previously approved for the sudo plugin.",
      message.pid, path, approved);
  return false;
}

}  // namespace qel
