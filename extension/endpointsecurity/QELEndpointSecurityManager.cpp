#include "extension/endpointsecurity/QELEndpointSecurityManager.h"

#include <sys/stat.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "enforcement/policy/records/LaunchFacts.h"
#include "enforcement/policy/records/SyntheticProcessIds.h"
#include "extension/endpointsecurity/FallbackSchedule.h"
#include "extension/endpointsecurity/HandoffThreads.h"
#include "extension/endpointsecurity/QELAuthOpenESClient.h"
#include "platform/process/ProcStat.h"
#include "platform/process/ThreadPriority.h"

namespace qel {
namespace {

using platform::es::ActionType;
using platform::es::AuthResult;
using platform::es::EventType;
using platform::es::ExecEvent;
using platform::es::RespondResult;

constexpr std::size_t kProcessNameSize = 1024;

// The manager whose worker runs on this thread, if any: a task may hold the last reference to
// its manager, whose destructor must then not wait for the worker it runs on.
thread_local const void* workerOf = nullptr;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    std::uint32_t point = 0;
    if (lead < 0x80) {
      ++at;
      continue;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2, point = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3, point = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4, point = lead & 0x07;
    } else {
      return false;
    }
    if (text.size() - at < length) return false;
    for (std::size_t i = 1; i < length; ++i) {
      const auto next = static_cast<unsigned char>(text[at + i]);
      if ((next & 0xc0) != 0x80) return false;
      point = point << 6 | (next & 0x3f);
    }
    if ((length == 3 && point < 0x800) || (length == 4 && (point < 0x10000 || point > 0x10ffff)) ||
        (point >= 0xd800 && point <= 0xdfff))
      return false;
    at += length;
  }
  return true;
}

// The platform's string tokens: empty or undecodable ones count as absent.
std::vector<std::string> keptTexts(const std::vector<std::string>& texts) {
  std::vector<std::string> kept;
  for (const auto& text : texts) {
    if (!text.empty() && isValidUtf8(text)) kept.push_back(text);
  }
  return kept;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string text;
  for (const auto& each : texts) {
    if (!text.empty()) text += '\n';
    text += each;
  }
  return text;
}

// Fills a text field from a file record; true when the path does not fit.
bool populateBufferFromFile(const platform::es::FileRecord& file, char* buffer, std::size_t size) {
  return populateBufferFromString(file.path, buffer, size) || file.pathTruncated;
}

// The parent of a held process: asked of its pidfd, else read from its stat while it runs.
std::optional<pid_t> parentOf(const platform::ProcessHandle& process) {
  if (const auto parent = process.parentPid()) return parent;
  const auto stat = process.readProcEntry("stat");
  const auto parsed = stat ? platform::parseProcStat(*stat) : std::nullopt;
  return parsed ? std::optional<pid_t>(parsed->ppid) : std::nullopt;
}

std::string shortName(const QELEndpointSecurityManager::Client& client, pid_t pid) {
  auto name = client.processName(pid);
  if (name.size() >= kProcessNameSize) name.resize(kProcessNameSize - 1);
  return name;
}

// While other users launch too, a user's launches are decided by the reader itself until they
// have taken more of its time than this beyond their share, which is a quarter of the time
// passing; users launch side by side for this long after the reader last saw another one.
constexpr auto kReaderBurst = std::chrono::milliseconds(20);
constexpr int kReaderShareDivisor = 4;
constexpr auto kSideBySide = std::chrono::seconds(1);
// Users whose reader time is noted at most; past it those who owe nothing are forgotten.
constexpr std::size_t kMostReaderShares = 4096;

// Whether the process that made the launch still runs, by the handle its event held it with:
// the kernel reports an exit when a process's first thread ends while its others go on, and to
// a service in a container every exit of the machine by the pid outside, which may be one of
// the container's own. Without a handle it cannot be told, and counts as ended.
bool launchingProcessRuns(const platform::es::Message& message) {
  const auto* exec = message.get<ExecEvent>();
  return exec && exec->process && exec->process->running();
}

}  // namespace

// The launches each user has held, counted for as long as any part of the manager keeps one.
class QELEndpointSecurityManager::UserLaunches : public std::enable_shared_from_this<UserLaunches> {
 public:
  explicit UserLaunches(std::size_t bound) : bound_(std::max<std::size_t>(1, bound)) {}

  // The launches of every user.
  std::size_t total() const { return total_.load(std::memory_order_relaxed); }
  // The launches `user` holds when no other user holds more; nothing otherwise.
  std::optional<std::size_t> mostHeldBy(uid_t user) {
    std::lock_guard lock(mutex_);
    const auto own = held_.find(user);
    if (own == held_.end()) return std::nullopt;
    for (const auto& [other, held] : held_)
      if (held > own->second) return std::nullopt;
    return own->second;
  }

  // A count for one more launch of the user; nothing once the user holds the bound's worth,
  // and `reached(held)` is called then, once until the user is under the bound again.
  template <typename Reached>
  std::optional<LaunchCount> count(uid_t user, Reached&& reached) {
    std::lock_guard lock(mutex_);
    auto& held = held_[user];
    if (held >= bound_) {
      if (refusing_.insert(user).second) reached(held);
      return std::nullopt;
    }
    ++held;
    total_.fetch_add(1, std::memory_order_relaxed);
    return LaunchCount(nullptr, [self = shared_from_this(), user](void*) { self->release(user); });
  }

 private:
  void release(uid_t user) {
    std::lock_guard lock(mutex_);
    const auto held = held_.find(user);
    if (held == held_.end()) return;
    total_.fetch_sub(1, std::memory_order_relaxed);
    if (--held->second < bound_) refusing_.erase(user);
    if (held->second == 0) held_.erase(held);
  }

  const std::size_t bound_;
  std::mutex mutex_;
  std::map<uid_t, std::size_t> held_;
  std::atomic<std::size_t> total_ = 0;
  std::set<uid_t> refusing_;  // users told of, until they are under the bound again
};

std::size_t QELEndpointSecurityManager::threadsPerUser() {
  return std::max<std::size_t>(2, std::thread::hardware_concurrency() / 2);
}

std::shared_ptr<QELEndpointSecurityManager> QELEndpointSecurityManager::create(
    ClientFactory factory, Collaborators collaborators, Options options) {
  std::shared_ptr<QELEndpointSecurityManager> manager(
      new QELEndpointSecurityManager(std::move(collaborators), std::move(options)));
  manager->establishClient(factory);
  manager->createInstallerOpenClient();
  return manager;
}

QELEndpointSecurityManager::QELEndpointSecurityManager(Collaborators collaborators, Options options)
    : collaborators_(std::move(collaborators)),
      options_(std::move(options)),
      userLaunches_(std::make_shared<UserLaunches>(options_.launchesPerUser)),
      waitingForAPerson_(std::make_shared<UserLaunches>(kWaitingForAPersonPerUser)) {
  if (!options_.authDispatch || !options_.notifyDispatch) {
    // Each launch goes straight to a decision thread waiting for one: the reader wakes that
    // thread only, and a slow decision never holds up the next launch's, nor one user's
    // launches another's.
    authPool_ = std::make_unique<HandoffThreads>(kDecisionThreads, threadsPerUser());
    // One thread: notifications are handled in the order they arrived, so a judgement never
    // overtakes the petition before it, nor an exit the launch.
    notifyPool_ = std::make_unique<asio::thread_pool>(1);
    const auto tagged = [tag = static_cast<const void*>(this)](std::function<void()> task) {
      return [tag, task = std::move(task)] {
        // Both queues do their work at user-interactive quality of service, as the reader does.
        platform::keepCurrentThreadAtUserInteractivePriority();
        workerOf = tag;
        task();
        workerOf = nullptr;
      };
    };
    options_.authDispatch = [pool = authPool_.get(), tagged](std::function<void()> task) {
      pool->post(tagged(std::move(task)));
    };
    options_.notifyDispatch = [pool = notifyPool_.get(), tagged](std::function<void()> task) {
      asio::post(*pool, tagged(std::move(task)));
    };
    turnDispatch_ = [pool = authPool_.get(), tagged](std::function<void()> task, uid_t user) {
      pool->post(tagged(std::move(task)), user);
    };
    return;
  }
  turnDispatch_ = [dispatch = options_.authDispatch](std::function<void()> task, uid_t) {
    dispatch(std::move(task));
  };
}

QELEndpointSecurityManager::~QELEndpointSecurityManager() {
  clientGate_->close();
  authOpenClient_.reset();
  if (client_) client_->unsubscribeAll();
  // The client goes first, so no message arrives while the workers finish.
  client_.reset();
  const bool onOwnWorker = workerOf == this;
  const auto end = [onOwnWorker](auto& pool) {
    if (!pool) return;
    if (!onOwnWorker) {
      pool->join();
      return;
    }
    // Released from one of its own tasks: the pool ends once that task has returned.
    pool->stop();
    std::thread([owned = std::move(pool)] { owned->join(); }).detach();
  };
  end(authPool_);
  end(notifyPool_);
  std::lock_guard lock(esMessageMapMutex_);
  esMessageMap_.clear();
  lanes_.clear();
  queuedTurns_.clear();
}

void QELEndpointSecurityManager::establishClient(const ClientFactory& factory) {
  while (!client_) {
    // Through the gate, never owning: the manager must not end on the reader's thread.
    auto client = factory([this, gate = clientGate_](Client&, const MessageRef& message) {
      gate->pass([&] { intake(message); });
    });
    if (client) {
      log_.notice("Connected to EndpointSecurity");
      client_ = std::move(*client);
      fallbacks_ = FallbackSchedule::create(
          client_->clock(),
          [weak = weak_from_this(), dispatch = options_.authDispatch](
              std::weak_ptr<platform::es::Message> weakMessage, FallbackSchedule::Handled handled) {
            dispatch([weak, weakMessage, handled] {
              const auto manager = weak.lock();
              const auto message = weakMessage.lock();
              if (manager && message)
                manager->deadlineReached(message, handled->load(std::memory_order_acquire));
            });
          });
      return;
    }
    if (client.error() == platform::es::NewClientResult::NotPermitted) {
      log_.error("Unable to create EndpointSecurity client: {}", platform::es::kNotPermittedReason);
      log_.error("Sleeping for 30s before restarting.");
      std::this_thread::sleep_for(options_.notPermittedPause);
      if (options_.exitProcess) {
        options_.exitProcess(4);
        return;
      }
      std::exit(4);
    }
    log_.error("Unable to create EndpointSecurity client: {}. Sleeping for a minute.",
               static_cast<int>(client.error()));
    std::this_thread::sleep_for(options_.retryPause);
  }
}

void QELEndpointSecurityManager::listenForDecisionRequests(DecisionCallback callback, Waits waits) {
  if (!client_) return;
  {
    std::lock_guard lock(callbackMutex_);
    decisionCallback_ = std::move(callback);
    decidesOnReader_ = waits == Waits::HandsOnWaits;
  }
  const EventType exits[] = {EventType::NotifyExit};
  client_->muteAgentProcesses(exits);
  log_.notice("ESM - Muting events coming from Trelvan / qeld");
  if (!client_->subscribe(kSubscribedEvents)) {
    log_.error("Unable to subscribe to events: {}", 1);
  }
  flushCache();
  updateInstallerOpenSubscription();
  listening_ = true;
}

bool QELEndpointSecurityManager::flushCache() {
  const bool cleared = client_ ? client_->clearCache() : true;
  return authOpenClient_ ? authOpenClient_->flushCache() && cleared : cleared;
}

std::size_t QELEndpointSecurityManager::heldMessages() const {
  std::lock_guard lock(esMessageMapMutex_);
  return esMessageMap_.size();
}

std::size_t QELEndpointSecurityManager::waitingMessages() const {
  std::lock_guard lock(esMessageMapMutex_);
  std::size_t waiting = 0;
  for (const auto& [pid, lane] : lanes_) waiting += lane.size();
  return waiting;
}

void QELEndpointSecurityManager::intake(const MessageRef& message) {
  if (message->actionType() == ActionType::Notify) {
    options_.notifyDispatch([weak = weak_from_this(), message] {
      if (const auto manager = weak.lock()) manager->messageHandler(message);
    });
    return;
  }
  auto handled = std::make_shared<std::atomic<bool>>(false);
  armFallback(message, handled);
  bool onReader = false;
  if (message->eventType() == EventType::AuthExec) {
    std::lock_guard lock(callbackMutex_);
    onReader = decidesOnReader_;
  }
  if (onReader) {
    // Decided here, without a hand-over: what may wait goes to a decision thread from within.
    handleLaunch(message, /*onReader=*/true);
    handled->store(true, std::memory_order_release);
    return;
  }
  options_.authDispatch([weak = weak_from_this(), message, handled] {
    if (const auto manager = weak.lock()) manager->messageHandler(message);
    handled->store(true, std::memory_order_release);
  });
}

void QELEndpointSecurityManager::armFallback(const MessageRef& message,
                                             std::shared_ptr<std::atomic<bool>> handled) {
  // Only a weak reference waits with the clock: a message keeps its kernel event open, and an
  // answered one must go at once. The clock's thread never waits: the check runs on a worker.
  if (fallbacks_)
    fallbacks_->add(message->deadline() - options_.fallbackMargin, message, std::move(handled));
}

void QELEndpointSecurityManager::deadlineReached(const MessageRef& message, bool handlerReturned) {
  const pid_t pid = message->process().pid;
  // What kept the launch waiting until its fallback.
  enum class Kept { itsProcess, itsUser, aPerson, itsEvaluation };
  Kept kept = Kept::itsEvaluation;
  uid_t user = 0;
  {
    std::lock_guard lock(esMessageMapMutex_);
    const auto lane = lanes_.find(pid);
    const auto inLane =
        lane == lanes_.end()
            ? std::deque<WaitingLaunch>::iterator()
            : std::find_if(lane->second.begin(), lane->second.end(),
                           [&](const auto& entry) { return entry.message == message; });
    const auto queued = queuedTurns_.find(message.get());
    const auto held = esMessageMap_.find(pid);
    const bool isHeld = held != esMessageMap_.end() && held->second.message == message;
    if (lane != lanes_.end() && inLane != lane->second.end()) {
      // Still waiting behind an earlier launch of its own process: nothing but that process
      // held it, so the deadline's allow is not for it.
      lane->second.erase(inLane);
      kept = Kept::itsProcess;
    } else if (queued != queuedTurns_.end()) {
      // Still waiting for a decision thread behind its own user's earlier launches: only that
      // user kept it waiting, so the deadline's allow is not for it either.
      user = queued->second.user;
      queuedTurns_.erase(queued);
      if (isHeld) esMessageMap_.erase(held);
      kept = Kept::itsUser;
    } else if (isHeld && !held->second.evaluating) {
      // The evaluation returned and left the launch held for the user: nobody answered in time.
      esMessageMap_.erase(held);
      kept = Kept::aPerson;
    } else if (!isHeld && handlerReturned) {
      return;
    }
    // Otherwise the evaluation has not returned: the launch goes ahead. Its entry stays until
    // then, so its own later answer still finds it (and is refused by the client).
  }
  const auto result = client_->respondAuthResult(
      message, kept == Kept::itsEvaluation ? AuthResult::Allow : AuthResult::Deny, false);
  // Answered meanwhile: by its decision, or by the client's deadline where this fallback came
  // late (its threads all busy), with a line of its own.
  if (result == RespondResult::DuplicateResponse) return;
  // Read and written outside the table's lock: a burst of fallbacks must not hold up launches.
  const auto name = shortName(*client_, pid);
  const auto ret = static_cast<int>(result);
  switch (kept) {
    case Kept::itsProcess:
      log_.error(
          "Deadline reached behind an earlier launch of the same process: denying pid={} "
          "procname='{}' ret={}",
          pid, name, ret);
      return;
    case Kept::itsUser:
      log_.error(
          "Deadline reached behind earlier launches of user {}: denying pid={} procname='{}' "
          "ret={}",
          user, pid, name, ret);
      return;
    case Kept::aPerson:
      log_.error("Deadline reached for a held launch: denying pid={} procname='{}' ret={}", pid,
                 name, ret);
      return;
    case Kept::itsEvaluation:
      log_.error("Deadline reached: allowing pid={} procname='{}' ret={}", pid, name, ret);
      return;
  }
}

void QELEndpointSecurityManager::messageHandler(const MessageRef& message) {
  switch (message->eventType()) {
    case EventType::AuthExec:
      handleLaunch(message, /*onReader=*/false);
      return;
    case EventType::AuthCreate:
    case EventType::AuthRename:
    case EventType::AuthUnlink:
      if (authOpenClient_ && QELAuthOpenESClient::touchesInstallerPath(*message))
        updateInstallerOpenSubscription();
      processCandidate(message, 0);
      // Where the platform reports these after the fact, there is nothing to answer.
      if (message->actionType() == ActionType::Auth)
        client_->respondAuthResult(message, AuthResult::Allow, false);
      return;
    case EventType::NotifyOpen:
      processCandidate(message, 1);
      return;
    case EventType::NotifyExit:
      dropHeldMessage(message->process().pid, "its process exited");
      processCandidate(message, 0);
      return;
    case EventType::NotifyReaddir:
      processCandidate(message, 0);
      return;
    case EventType::NotifyAuthorizationPetition:
      processAuthorization(message, /*judgement=*/false);
      return;
    case EventType::NotifyAuthorizationJudgement:
      processAuthorization(message, /*judgement=*/true);
      return;
    default:
      break;
  }
  log_.error("Unknown ES message: {}", static_cast<int>(message->eventType()));
  if (message->actionType() != ActionType::Auth) return;
  log_.debug("Responding to unknown AUTH message with ALLOW");
  const auto result = message->eventType() == EventType::AuthOpen
                          ? client_->respondFlagsResult(message, platform::es::kAllOpenFlags, true)
                          : client_->respondAuthResult(message, AuthResult::Allow, true);
  if (result != RespondResult::Success) {
    log_.debug("Error responding to AUTH message ({})", static_cast<int>(result));
  }
}

void QELEndpointSecurityManager::processCandidate(const MessageRef& message, int type) {
  std::shared_lock lock(trackingMutex_);
  if (collaborators_.candidateTracking) collaborators_.candidateTracking(message, type);
}

void QELEndpointSecurityManager::forgetCandidateTracking() {
  std::unique_lock lock(trackingMutex_);
  collaborators_.candidateTracking = nullptr;
}

void QELEndpointSecurityManager::handleLaunch(const MessageRef& message, bool onReader) {
  const auto* exec = message->get<ExecEvent>();
  if (!exec) {
    client_->respondAuthResult(message, AuthResult::Allow, false);
    return;
  }
  const auto& file = exec->target.executable;
  // A name the launching process could have made up is no name here.
  const auto path = file.pathUnnamed ? std::string() : file.path;
  bool quickAllow = message->process().pid == 1;
  for (const auto& trivial : options_.quickAllowPaths)
    quickAllow = quickAllow || isQuickAllowed(*exec, trivial);
  if (quickAllow) {
    client_->respondAuthResult(message, AuthResult::Allow, true);
    return;
  }

  const auto arguments = keptTexts(exec->arguments);
  if (isQuickAllowed(*exec, options_.serviceLauncherPath)) {
    client_->respondAuthResult(message, AuthResult::Allow, false);
    if (!collaborators_.controller) {
      log_.error("Execution controller is nil.");
    } else if (arguments.size() >= 3) {
      collaborators_.controller->saveServiceExecutionContext(arguments[1], arguments[2]);
    }
    return;
  }

  DecisionMessage buffer{};
  buffer.type = DecisionMessage::kTypeEvaluate;
  populateBufferFromString(joined(arguments), buffer.arguments, sizeof buffer.arguments);
  {
    std::lock_guard lock(callbackMutex_);
    if (!decisionCallback_) {
      log_.info("Invalid target parameters.");
      client_->respondAuthResult(message, AuthResult::Allow, false);
      return;
    }
  }
  // A path that could not be read at all is as truncated as one cut short.
  if (populateBufferFromString(path, buffer.path, sizeof buffer.path) || file.pathTruncated ||
      (path.empty() && !file.pathUnnamed)) {
    log_.error("Path is truncated, deny: {}", buffer.pathText());
    client_->respondAuthResult(message, AuthResult::Deny, false);
    return;
  }
  // Moved while its launch waited: judged by every name it had, or denied when they cannot be
  // told, since the one it was started by is among them.
  if (exec->namesUnknown) {
    log_.error(
        "ESM - Denying '{}' - '{}': it may have been moved while its launch waited, and the name "
        "it was started by cannot be told",
        buffer.pathText(), exec->target.pid);
    client_->respondAuthResult(message, AuthResult::Deny, false);
    return;
  }
  for (const auto& other : exec->otherNames) {
    if (other.size() < sizeof buffer.path) continue;
    log_.error("Path is truncated, deny: {}", other.substr(0, sizeof buffer.path - 1));
    client_->respondAuthResult(message, AuthResult::Deny, false);
    return;
  }
  if (file.pathUnnamed)
    log_.notice(
        "ESM - The file launched by pid {} has no name here (seen as '{}'): no path rule "
        "applies to it",
        exec->target.pid, file.path);
  buffer.vnodeId = exec->target.executable.vnodeId();
  buffer.euid = exec->target.euid;
  buffer.egid = exec->target.egid;
  buffer.pid = exec->target.pid;
  buffer.ppid = exec->target.ppid;
  // The parent's name is left to the decision (LaunchFacts::parentName): most never ask for it.
  const uid_t user = message->process().euid;
  if (heldLaunchesLeaveOnlyTheReserve(user)) {
    client_->respondAuthResult(message, AuthResult::Deny, false);
    return;
  }
  auto count = userLaunches_->count(user, [&](std::size_t held) {
    log_.error(
        "ESM - User {} holds {} launches at once: denying the user's further launches until "
        "fewer are held",
        user, held);
  });
  if (!count) {
    client_->respondAuthResult(message, AuthResult::Deny, false);
    return;
  }
  holdAndEvaluate(message, buffer, onReader, std::move(*count));
}

bool QELEndpointSecurityManager::heldLaunchesLeaveOnlyTheReserve(uid_t user) {
  // With nothing held, held launches leave every descriptor free: a single launch looks at none.
  if (userLaunches_->total() == 0) return false;
  std::lock_guard lock(descriptorsMutex_);
  // Far from the reserve, a look of a moment ago still holds: launches side by side look once.
  const auto now = std::chrono::steady_clock::now();
  if (now - descriptorsSeen_.at >= std::chrono::milliseconds(1) ||
      descriptorsSeen_.left < 2 * platform::es::kLaunchDescriptorReserve) {
    const auto left = descriptors_.left();
    descriptorsSeen_ = {left.value_or(std::numeric_limits<std::size_t>::max()), now};
  }
  if (descriptorsSeen_.left > platform::es::kLaunchDescriptorReserve) {
    toldShortOfDescriptors_.clear();
    return false;
  }
  // The reserve is for everybody's next launch: the user who holds the most gives way.
  const auto held = userLaunches_->mostHeldBy(user);
  if (!held) return false;
  if (toldShortOfDescriptors_.insert(user).second)
    log_.error(
        "ESM - Held launches leave the service only its reserve of {} descriptors: denying the "
        "launches of user {}, who holds the most ({}), until more are free",
        platform::es::kLaunchDescriptorReserve, user, *held);
  return true;
}

std::string QELEndpointSecurityManager::parentNameOf(
    pid_t parent, const platform::ProcessHandle* launching) const {
  auto name = shortName(*client_, parent);
  // Read by pid: it was the parent's name only if the launching process still has that parent
  // once it is read (a process whose parent ended is given another one, before that pid can be
  // reused).
  if (launching && parentOf(*launching) != parent) return {};
  return name;
}

bool QELEndpointSecurityManager::isQuickAllowed(const ExecEvent& exec,
                                                std::string_view path) const {
  const auto& file = exec.target.executable;
  if (file.pathUnnamed || file.path != path) return false;
  // The name is this namespace's; the file must also be the one there now.
  struct stat found {};
  return ::stat(std::string(path).c_str(), &found) == 0 &&
         static_cast<std::uint64_t>(found.st_dev) == file.device &&
         static_cast<std::uint64_t>(found.st_ino) == file.inode;
}

void QELEndpointSecurityManager::holdAndEvaluate(MessageRef message, DecisionMessage buffer,
                                                 bool onReader, LaunchCount count) {
  {
    std::lock_guard lock(esMessageMapMutex_);
    if (const auto lane = lanes_.find(buffer.pid); lane != lanes_.end()) {
      // Only its own process keeps it waiting: should its fallback come late, the client's
      // deadline denies it as the fallback would.
      message->denyAtDeadline(true);
      lane->second.push_back({std::move(message), buffer, std::move(count)});
      return;
    }
    lanes_.try_emplace(buffer.pid);
  }
  evaluateLane(std::move(message), buffer, onReader, std::move(count));
}

void QELEndpointSecurityManager::evaluateLane(MessageRef message, DecisionMessage buffer,
                                              bool onReader, LaunchCount count) {
  // After a launch handed to its turn: the launches of the pid that came meanwhile, there.
  const auto continueLane = [](const std::shared_ptr<QELEndpointSecurityManager>& manager,
                               MessageRef message, DecisionMessage buffer, LaunchCount count) {
    if (manager->takeNextInLane(message, buffer, count))
      manager->evaluateLane(std::move(message), buffer, /*onReader=*/false, std::move(count));
  };
  do {
    const uid_t user = message->process().euid;
    std::function<void()> rest;
    if (onReader) {
      const auto started = std::chrono::steady_clock::now();
      if (readerDecidedForAnotherSince(user, message->queuedAfter()))
        message->markWaitedForTheReader();
      if (!decidesOnReader(user, *message, started)) {
        // Decided whole in its user's turn, with the launches of its pid that come meanwhile
        // behind it there.
        postInTurn(message, user,
                   [weak = weak_from_this(), message, buffer, count, continueLane](bool decide) {
                     const auto manager = weak.lock();
                     if (!manager) return;
                     if (decide)
                       manager->evaluateLane(message, buffer, /*onReader=*/false, count);
                     else
                       continueLane(manager, message, buffer, count);
                   });
        return;
      }
      rest = evaluateHeld(message, buffer, onReader, count);
      chargeReader(user, started, std::chrono::steady_clock::now());
    } else {
      rest = evaluateHeld(message, buffer, onReader, count);
    }
    if (rest) {
      // The rest may wait: on a decision thread in its user's turn, and the launches of the pid
      // that come meanwhile wait behind it there.
      postInTurn(
          message, user,
          [weak = weak_from_this(), message, buffer, count, rest, continueLane](bool decide) {
            const auto manager = weak.lock();
            if (!manager) return;
            if (decide) rest();
            manager->evaluationReturned(message, buffer);
            continueLane(manager, message, buffer, count);
          });
      return;
    }
    evaluationReturned(message, buffer);
  } while (takeNextInLane(message, buffer, count));
}

void QELEndpointSecurityManager::postInTurn(const MessageRef& message, uid_t user,
                                            std::function<void(bool)> work) {
  {
    std::lock_guard lock(esMessageMapMutex_);
    queuedTurns_[message.get()] = QueuedLaunch{message, user, client_->clock().now()};
    // Only its own user's launches keep it waiting: denied at the deadline, as by its fallback.
    message->denyAtDeadline(true);
  }
  turnDispatch_(
      [weak = weak_from_this(), message, work = std::move(work)] {
        if (HandoffThreads::currentTaskWaited()) message->markWaitedForADecisionThread();
        const auto manager = weak.lock();
        if (manager) work(manager->startTurn(message));
      },
      user);
}

bool QELEndpointSecurityManager::startTurn(const MessageRef& message) {
  std::lock_guard lock(esMessageMapMutex_);
  const auto queued = queuedTurns_.find(message.get());
  if (queued == queuedTurns_.end()) return false;  // its fallback denied it meanwhile
  const auto user = queued->second.user;
  const auto now = client_->clock().now();
  const auto waited = now - queued->second.queuedAt;
  queuedTurns_.erase(queued);
  const pid_t pid = message->process().pid;
  const auto release = [&] {
    if (const auto held = esMessageMap_.find(pid);
        held != esMessageMap_.end() && held->second.message == message)
      esMessageMap_.erase(held);
  };
  if (message->answered()) {
    // Its deadline denied it while it waited.
    release();
    return false;
  }
  if (waited <= message->deadline() - options_.fallbackMargin - now) {
    message->denyAtDeadline(false);
    return true;
  }
  release();
  const auto result = client_->respondAuthResult(message, AuthResult::Deny, false);
  log_.error(
      "Waited behind earlier launches of user {} until too little time was left: denying pid={} "
      "procname='{}' ret={}",
      user, pid, shortName(*client_, pid), static_cast<int>(result));
  return false;
}

bool QELEndpointSecurityManager::decidesOnReader(uid_t user, const platform::es::Message& message,
                                                 std::chrono::steady_clock::time_point now) {
  if (const auto* exec = message.get<ExecEvent>();
      exec && exec->target.executable.size > kReaderDigestBytes)
    return false;
  if (readerShares_.size() > kMostReaderShares)
    std::erase_if(readerShares_, [now](const auto& entry) {
      return entry.second.owed <= (now - entry.second.settled) / kReaderShareDivisor;
    });
  auto& share = readerShares_[user];
  const auto paid = (now - share.settled) / kReaderShareDivisor;
  share.owed = share.owed > paid ? share.owed - paid : std::chrono::steady_clock::duration{};
  share.settled = now;
  // One user alone takes all of the reader's time there is: only another user's launches
  // need a share of it.
  if (lastReaderUser_ && user != *lastReaderUser_) sideBySideUntil_ = now + kSideBySide;
  lastReaderUser_ = user;
  if (now >= sideBySideUntil_) return true;
  return share.owed <= kReaderBurst;
}

void QELEndpointSecurityManager::chargeReader(uid_t user,
                                              std::chrono::steady_clock::time_point started,
                                              std::chrono::steady_clock::time_point ended) {
  readerShares_[user].owed += ended - started;
  if (user != lastReaderDecision_.user) lastReaderDecisionOfAnother_ = lastReaderDecision_;
  lastReaderDecision_ = {user, ended};
}

bool QELEndpointSecurityManager::readerDecidedForAnotherSince(
    uid_t user, std::chrono::steady_clock::time_point since) const {
  const auto& another =
      user != lastReaderDecision_.user ? lastReaderDecision_ : lastReaderDecisionOfAnother_;
  return another.ended > since;
}

bool QELEndpointSecurityManager::takeNextInLane(MessageRef& message, DecisionMessage& buffer,
                                                LaunchCount& count) {
  std::lock_guard lock(esMessageMapMutex_);
  const auto lane = lanes_.find(buffer.pid);
  if (lane == lanes_.end()) return false;
  auto& waiting = lane->second;
  // One its deadline denied while it waited is done with: its decision would act for nothing.
  while (!waiting.empty() && waiting.front().message->answered()) waiting.pop_front();
  if (waiting.empty()) {
    lanes_.erase(lane);
    return false;
  }
  message = std::move(waiting.front().message);
  buffer = waiting.front().buffer;
  count = std::move(waiting.front().count);
  waiting.pop_front();
  message->denyAtDeadline(false);
  return true;
}

std::function<void()> QELEndpointSecurityManager::evaluateHeld(const MessageRef& message,
                                                               const DecisionMessage& buffer,
                                                               bool onReader,
                                                               const LaunchCount& count) {
  DecisionCallback callback;
  {
    std::lock_guard lock(callbackMutex_);
    callback = decisionCallback_;
  }
  {
    std::lock_guard lock(esMessageMapMutex_);
    auto [held, inserted] = esMessageMap_.try_emplace(buffer.pid, HeldLaunch{message, true, count});
    if (!inserted) {
      // The earlier launch of this pid, left held for the user, can no longer be the one
      // waiting: it is answered so it never waits for an answer meant for the new one.
      const auto stale = std::exchange(held->second, HeldLaunch{message, true, count}).message;
      const auto result = client_->respondAuthResult(stale, AuthResult::Deny, false);
      log_.error("ESM - Denying stale held message for pid {} ({})", buffer.pid,
                 platform::es::respondResultName(result));
    }
  }
  const auto* exec = message->get<ExecEvent>();
  // Half the time left before the fallback is the most the decision spends reading files.
  const auto untilFallback = message->deadline() - options_.fallbackMargin - client_->clock().now();
  LaunchFacts facts{
      buffer.pid, exec ? exec->startTime : std::nullopt, message->fileDescriptor(),
      std::chrono::steady_clock::now() +
          std::max(std::chrono::nanoseconds(0),
                   std::chrono::duration_cast<std::chrono::nanoseconds>(untilFallback) / 2),
      exec ? exec->otherNames : std::vector<std::string>{}};
  if (exec) facts.process = exec->process;
  facts.answerBy = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(untilFallback);
  facts.sharedFile = message->sharedFile();
  facts.parentName = std::make_shared<LaunchFacts::ParentName>(
      [weak = weak_from_this(), parent = buffer.ppid, process = facts.process] {
        const auto manager = weak.lock();
        return manager ? manager->parentNameOf(parent, process.get()) : std::string();
      });
  std::function<void()> rest;
  if (onReader)
    facts.continueElsewhere = [&rest](std::function<void()> next) { rest = std::move(next); };
  const auto decide = [this, buffer](const std::function<void()>& step) {
    try {
      step();
    } catch (const std::exception& error) {
      log_.error("Launch decision for '{}' - '{}' failed: {}", buffer.pathText(), buffer.pid,
                 error.what());
      postAction(kLaunchNoPolicy, buffer);
    }
  };
  {
    const LaunchFacts::Scope scope(facts);
    decide([&] { callback(buffer); });
  }
  if (!rest) return {};
  // The rest may run long after: the parent's name is the one it has at its launch.
  facts.parentName->get();
  facts.continueElsewhere = nullptr;
  return [this, facts = std::move(facts), rest = std::move(rest), decide] {
    const LaunchFacts::Scope scope(facts);
    decide(rest);
  };
}

void QELEndpointSecurityManager::evaluationReturned(const MessageRef& message,
                                                    const DecisionMessage& buffer) {
  std::lock_guard lock(esMessageMapMutex_);
  const auto still = esMessageMap_.find(buffer.pid);
  if (still == esMessageMap_.end() || still->second.message != message) return;
  // Overtaken by the fallback while the evaluation ran, and left held: nothing can answer it
  // any more, so it must not stay in the table until its pid launches again.
  if (message->answered()) {
    esMessageMap_.erase(still);
    return;
  }
  still->second.evaluating = false;
  // Left waiting for a person's answer, which nobody can give to more than a few at once: past
  // the user's bound of those it is denied now rather than kept asleep until its deadline.
  const uid_t user = message->process().euid;
  auto waiting = waitingForAPerson_->count(user, [&](std::size_t held) {
    log_.error(
        "ESM - User {} has {} launches waiting for a person's answer: denying the user's further "
        "launches that wait for one until fewer do",
        user, held);
  });
  if (!waiting) {
    client_->respondAuthResult(message, AuthResult::Deny, false);
    esMessageMap_.erase(still);
    return;
  }
  still->second.waitingForAPerson = std::move(*waiting);
  // Should nobody answer, nor its fallback come in time (its threads all busy), the client's
  // deadline denies it.
  message->denyAtDeadline(true);
}

std::int32_t QELEndpointSecurityManager::postAction(std::int32_t action,
                                                    const DecisionMessage& message) {
  if (authOpenClient_ && message.ppid == kInstallRequestParentProcessId)
    return authOpenClient_->postAction(action, message);
  std::lock_guard lock(esMessageMapMutex_);
  const auto held = esMessageMap_.find(message.pid);
  if (held == esMessageMap_.end()) {
    log_.error("ESM failed to find es_message action {} for '{}' - '{}'", action,
               message.pathText(), message.pid);
    return 1;
  }
  auto answer = AuthResult::Allow;
  switch (action) {
    case kLaunchAllow:
      log_.debug("ESM - Allowing auth for message '{}' - '{}'.", message.pathText(), message.pid);
      break;
    case kLaunchDeny:
      answer = AuthResult::Deny;
      log_.debug("ESM - Denying auth for message '{}' - '{}'.", message.pathText(), message.pid);
      break;
    case kLaunchNoPolicy:
      log_.debug("ESM - Deferring auth for message '{}' - '{}'.", message.pathText(), message.pid);
      break;
    default:
      log_.debug("ESM - Default allowing auth (action {}) for message '{}' - '{}'.", action,
                 message.pathText(), message.pid);
      break;
  }
  const auto& launch = held->second.message;
  if (answer == AuthResult::Allow && action != kLaunchAllow && launch->startsProgramLoader()) {
    // The program the loader is to run is not visible here: only a policy that allows the
    // loader itself lets it run.
    answer = AuthResult::Deny;
    log_.notice("ESM - Denying program loader '{}' - '{}' of user {} started on its own.",
                message.pathText(), message.pid, launch->process().euid);
  }
  const auto result = client_->respondAuthResult(launch, answer, false);
  esMessageMap_.erase(held);
  return static_cast<std::int32_t>(result);
}

void QELEndpointSecurityManager::dropHeldMessage(pid_t pid, std::string_view why) {
  std::lock_guard lock(esMessageMapMutex_);
  if (const auto lane = lanes_.find(pid); lane != lanes_.end()) {
    std::erase_if(lane->second, [&](const WaitingLaunch& waiting) {
      if (launchingProcessRuns(*waiting.message)) return false;
      client_->respondAuthResult(waiting.message, AuthResult::Deny, false);
      return true;
    });
  }
  const auto held = esMessageMap_.find(pid);
  if (held == esMessageMap_.end()) return;
  if (launchingProcessRuns(*held->second.message)) {
    log_.debug("ESM - Keeping held message for pid {}: its process still runs", pid);
    return;
  }
  const auto result = client_->respondAuthResult(held->second.message, AuthResult::Deny, false);
  esMessageMap_.erase(held);
  log_.info("ESM - Dropping held message for pid {}: {} ({})", pid, why,
            platform::es::respondResultName(result));
}

void QELEndpointSecurityManager::answerHeldMessagesOnStop() {
  std::unique_lock lock(esMessageMapMutex_);
  // Once the service is gone the kernel lets every launch through: those waiting for a decision
  // thread, or behind an earlier launch of their process, are decided first as the threads would
  // decide them, for as long as the stop allows. A launch already being decided when the stop
  // began is not waited for: the stop may have been asked for by that very decision.
  std::map<const platform::es::Message*, MessageRef> waited;
  const auto noteWaiting = [&] {
    for (const auto& [raw, queued] : queuedTurns_) waited.try_emplace(raw, queued.message);
    for (const auto& [pid, lane] : lanes_)
      for (const auto& each : lane) waited.try_emplace(each.message.get(), each.message);
  };
  // Still to be decided: neither answered nor left waiting for a person's answer.
  const auto undecided = [this](const MessageRef& message) {
    if (message->answered()) return false;
    const auto held = esMessageMap_.find(message->process().pid);
    return held == esMessageMap_.end() || held->second.message != message ||
           held->second.evaluating;
  };
  const auto until = std::chrono::steady_clock::now() + options_.stopDecisionLimit;
  for (noteWaiting();; noteWaiting()) {
    std::erase_if(waited, [&](const auto& entry) { return !undecided(entry.second); });
    if (waited.empty() || std::chrono::steady_clock::now() >= until) break;
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    lock.lock();
  }
  // Those still undecided are denied, as their deadline would.
  queuedTurns_.clear();
  for (auto& [pid, lane] : lanes_) lane.clear();
  std::size_t denied = 0;
  for (const auto& [raw, message] : waited) {
    if (client_->respondAuthResult(message, AuthResult::Deny, false) == RespondResult::Success)
      ++denied;
    if (const auto held = esMessageMap_.find(message->process().pid);
        held != esMessageMap_.end() && held->second.message == message)
      esMessageMap_.erase(held);
  }
  if (denied > 0)
    log_.error("ESM - Denied {} launches still waiting for a decision on stopping", denied);
  for (const auto& [pid, held] : esMessageMap_) {
    // A launch still being decided goes ahead, as it would at its deadline and as every launch
    // does once the service is gone (the service's own daemons start while an upgrade restarts
    // it); one left waiting for the user is denied, as its deadline would.
    const bool allow = held.evaluating;
    const auto result = client_->respondAuthResult(
        held.message, allow ? AuthResult::Allow : AuthResult::Deny, false);
    log_.info("ESM - {} held message for pid {} on stopping ({})", allow ? "Allowed" : "Denied",
              pid, platform::es::respondResultName(result));
  }
  esMessageMap_.clear();
}

bool QELEndpointSecurityManager::populateMessageFromPetitioner(
    DecisionMessage& message, const platform::es::ProcessRecord* petitioner) const {
  if (!petitioner) {
    log_.error("Invalid parameters. Skip populating message from a petitioner process.");
    return false;
  }
  message.type = DecisionMessage::kTypeEvaluate;
  if (populateBufferFromFile(petitioner->executable, message.path, sizeof message.path))
    return false;
  message.vnodeId = petitioner->executable.vnodeId();
  message.euid = petitioner->euid;
  message.egid = petitioner->egid;
  message.pid = petitioner->pid;
  message.ppid = petitioner->ppid;
  populateBufferFromString(shortName(*client_, petitioner->pid), message.procName,
                           sizeof message.procName);
  return true;
}

void QELEndpointSecurityManager::processAuthorization(const MessageRef& message, bool judgement) {
  const std::string_view kind = judgement ? "Authorization judgement" : "Authorization petition";
  const platform::es::ProcessRecord* petitioner = nullptr;
  std::vector<std::string> rights;
  if (judgement) {
    if (const auto* event = message->get<platform::es::AuthorizationJudgementEvent>()) {
      if (event->petitioner) petitioner = &*event->petitioner;
      for (const auto& result : event->results) {
        if (!result.granted) rights.push_back(result.right);
      }
    }
  } else if (const auto* event = message->get<platform::es::AuthorizationPetitionEvent>()) {
    if (event->petitioner) petitioner = &*event->petitioner;
    rights = event->rights;
  }
  if (!petitioner || petitioner->executable.path.empty()) {
    log_.debug("{}: no petitioner process; skipping.", kind);
    return;
  }
  rights = keptTexts(rights);
  if (rights.empty()) {
    if (judgement) {
      log_.debug("{}: no not-granted rights; skipping.", kind);
    } else {
      log_.debug("{}: rights are absent; skipping.", kind);
    }
    return;
  }
  DecisionMessage buffer{};
  if (!populateMessageFromPetitioner(buffer, petitioner)) {
    log_.error("{}: path {} is truncated; skipping.", kind, buffer.pathText());
    return;
  }
  if (!collaborators_.controller) {
    log_.error("{}: execution controller is nil.", kind);
    return;
  }
  if (judgement) {
    collaborators_.controller->evaluateAuthorizationJudgementForBinary(buffer, std::move(rights));
  } else {
    collaborators_.controller->evaluateAuthorizationPetitionForBinary(buffer, std::move(rights));
  }
}

}  // namespace qel
