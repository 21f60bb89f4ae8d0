/*
 * Decides whether the Installer may open an installer package. Events reach intake() on the
 * client's reader thread, which lets other openers through, arms a fallback on the client's clock
 * and hands the message to a decision pool; there handleMessage() evaluates policies through the
 * controller calls and answers. A flag shared per message tells the fallback that the decision is
 * over. Callbacks hold raw pointers to this object and reach it through the gate, so the
 * destructor closes the gate first, then drops the client, then settles the pool.
 */
#include "extension/endpointsecurity/QELAuthOpenESClient.h"

#include <signal.h>
#include <sys/stat.h>

#include <asio/post.hpp>
#include <filesystem>
#include <thread>
#include <utility>

#include "enforcement/policy/helpers/StringMatching.h"
#include "platform/process/ThreadPriority.h"
#include "platform/root/SystemRoot.h"

namespace qel {
namespace {

using platform::es::ActionType;
using platform::es::AuthResult;
using platform::es::EventType;
using platform::es::kAllOpenFlags;
using platform::es::RespondResult;

constexpr std::uint32_t kNoFlags = 0;

// The client whose decision pool runs on this thread, if any: a task may hold the last
// reference to its client, whose destructor must then not wait for that pool.
thread_local const void* decidingFor = nullptr;

bool isInstallerPackage(const std::string& path) {
  return ends_with(path.c_str(), ".pkg") || ends_with(path.c_str(), ".mpkg");
}

std::string lastComponent(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// Normalised so that two spellings of one path compare equal: "/a/b/../c" becomes "/a/c". An empty
// path stays empty, which touchesInstallerPath() skips.
std::string logicalOf(const std::string& path) {
  return path.empty() ? path : platform::SystemRoot::logical(path).lexically_normal().string();
}

std::string joinedPath(const std::string& folder, const std::string& name) {
  return (std::filesystem::path(folder) / name).string();
}

}  // namespace

std::shared_ptr<QELAuthOpenESClient> QELAuthOpenESClient::create(const ClientFactory& factory,
                                                                 Options options) {
  std::shared_ptr<QELAuthOpenESClient> self(new QELAuthOpenESClient(std::move(options)));
  // Through the gate, never owning: this client must not end on its reader's thread.
  auto client =
      factory([raw = self.get(), gate = self->clientGate_](Client&, const MessageRef& message) {
        gate->pass([&] { raw->intake(message); });
      });
  if (!client) {
    if (client.error() == platform::es::NewClientResult::NotPermitted) {
      self->log_.error("AUTH_OPEN: Unable to create EndpointSecurity client: {}",
                       platform::es::kNotPermittedReason);
    } else {
      self->log_.error("AUTH_OPEN: Unable to create EndpointSecurity client: error code {}",
                       static_cast<int>(client.error()));
    }
    // The object is returned even without a client: subscribe() and unsubscribe() then do nothing,
    // updateSubscription() reports false and flushCache() reports true.
    return self;
  }
  // Must be set before subscribe() is called, since intake() and the fallback use client_ without
  // checking it.
  self->client_ = std::move(*client);
  // The service's own opens never wait on its own decisions.
  self->client_->muteAgentProcesses({});
  self->log_.info("AUTH_OPEN: Connected to EndpointSecurity");
  return self;
}

QELAuthOpenESClient::QELAuthOpenESClient(Options options)
    : options_(std::move(options)), installer_(installerRealPath()) {
  if (!options_.controller) options_.controller = executionControllerOpenCalls();
  if (!options_.dispatch) {
    // A setting of 0 becomes 1, as a pool without threads would never run a decision.
    pool_ = std::make_unique<asio::thread_pool>(std::max(1u, options_.decisionThreads));
    // The lambda holds only a plain pointer: pool_ stays the sole owner, so the destructor can
    // join the pool or move it to another thread.
    options_.dispatch = [pool = pool_.get(),
                         tag = static_cast<const void*>(this)](std::function<void()> task) {
      asio::post(*pool, [tag, task = std::move(task)] {
        // Its evaluations are done at user-interactive quality of service: the opener waits.
        platform::keepCurrentThreadAtUserInteractivePriority();
        // Only ever compared with the address in the destructor, never followed, so it does no
        // harm that the client may end while task() runs.
        decidingFor = tag;
        task();
        decidingFor = nullptr;
      });
    };
  }
}

QELAuthOpenESClient::~QELAuthOpenESClient() {
  clientGate_->close();
  if (client_) unsubscribe();
  // The client goes first, so that no open arrives while the decisions finish.
  client_.reset();
  if (!pool_) return;
  if (decidingFor != this) {
    pool_->join();
    return;
  }
  // The last reference went away inside a decision task, and a pool thread cannot join itself.
  // Tasks not yet started are given up, and a detached thread takes over the pool and joins it
  // once this task has returned.
  pool_->stop();
  std::thread([owned = std::move(pool_)] { owned->join(); }).detach();
}

// The result is compared as a plain string with the opener's executable path, so both must be
// spelled the same way. If the links cannot be resolved, the path is only tidied lexically.
std::string QELAuthOpenESClient::installerRealPath() {
  // As the process table names executables: with the folders' links resolved.
  std::error_code error;
  const auto path = platform::SystemRoot::resolve(kInstallerPath);
  const auto resolved = std::filesystem::weakly_canonical(path, error);
  return (error ? path.lexically_normal() : resolved).string();
}

// Tells whether a create, rename or unlink could make the Installer appear or vanish. A rename
// counts by either end, since moving something away matters as much as moving it in; other events
// give no paths and so return false.
bool QELAuthOpenESClient::touchesInstallerPath(const platform::es::Message& message) {
  std::vector<std::string> paths;
  if (const auto* create = message.get<platform::es::CreateEvent>()) {
    paths.push_back(joinedPath(create->directory.path, create->newName));
  } else if (const auto* rename = message.get<platform::es::RenameEvent>()) {
    paths.push_back(rename->source.path);
    paths.push_back(rename->destinationKind ==
                            platform::es::RenameEvent::DestinationKind::ExistingFile
                        ? rename->existingFile.path
                        : joinedPath(rename->directory.path, rename->newName));
  } else if (const auto* unlink = message.get<platform::es::UnlinkEvent>()) {
    paths.push_back(unlink->target.path);
  }
  for (const auto& path : paths) {
    // A folder matches only at a component boundary. If the Installer were "/x/App/tool", "/x/App"
    // would count because '/' follows it, while "/x/Ap" would not because 'p' follows. Equality is
    // tested first, so the index in the second test stays inside the string.
    const auto logical = logicalOf(path);
    if (logical.empty() || logical == "/") continue;
    // The program itself, or a folder on its way.
    if (kInstallerPath == logical ||
        (kInstallerPath.starts_with(logical) && kInstallerPath[logical.size()] == '/'))
      return true;
  }
  return false;
}

bool QELAuthOpenESClient::isSubscribed() const {
  std::lock_guard lock(subscriptionMutex_);
  return isSubscribed_;
}

void QELAuthOpenESClient::subscribe() {
  if (!client_) return;
  {
    std::lock_guard lock(subscriptionMutex_);
    // Every other opener is let through by the client's reader before it is delivered.
    client_->deliverOnlyFromExecutables({installer_});
    log_.notice("AUTH_OPEN: Subscribing to Installer events");
    const EventType opens[] = {EventType::AuthOpen};
    if (!client_->subscribe(opens))
      log_.error("AUTH_OPEN: Error subscribing to AUTH_OPEN events (1)");
    isSubscribed_ = true;
  }
  // Answers cached earlier could keep opens from being delivered, so they are cleared once the
  // subscription is made. This needs no lock, as flushCache() does not touch isSubscribed_.
  flushCache();
}

void QELAuthOpenESClient::unsubscribe() {
  if (!client_) return;
  std::lock_guard lock(subscriptionMutex_);
  if (!isSubscribed_) {
    log_.debug("AUTH_OPEN: Already unsubscribed");
    return;
  }
  log_.notice("AUTH_OPEN: Unsubscribing from Installer events");
  if (!client_->unsubscribeAll()) {
    log_.error("AUTH_OPEN: Error unsubscribing from AUTH_OPEN events (1)");
    // isSubscribed_ stays true here, so a later updateSubscription() tries again if the Installer
    // is still missing.
    return;
  }
  isSubscribed_ = false;
}

// Brings the subscription in line with whether the Installer exists as a regular file; a folder or
// other kind of file at that path counts as absent. The state is read again at the end, so an
// unsubscribe that failed is still reported as subscribed.
bool QELAuthOpenESClient::updateSubscription() {
  if (!client_) return false;
  struct stat status {};
  const bool present = ::stat(installer_.c_str(), &status) == 0 && S_ISREG(status.st_mode);
  const bool subscribed = isSubscribed();
  if (present && !subscribed) subscribe();
  if (!present && subscribed) unsubscribe();
  return isSubscribed();
}

bool QELAuthOpenESClient::flushCache() { return !client_ || client_->clearCache(); }

void QELAuthOpenESClient::intake(const MessageRef& message) {
  // On the reader's thread: an opener that is not the Installer goes on at once, unlocked.
  if (message->actionType() == ActionType::Auth && message->eventType() == EventType::AuthOpen &&
      message->process().executable.path != installer_) {
    client_->respondFlagsResult(message, kAllOpenFlags, false);
    return;
  }
  // Taken now, while the opener waits for this answer: its pid cannot have been reused yet.
  std::shared_ptr<platform::ProcessHandle> installer;
  // If the process cannot be opened the handle stays null: the decision goes on, and only
  // terminateProcess() is then unable to act.
  if (auto handle = platform::ProcessHandle::open(message->process().pid))
    installer = std::make_shared<platform::ProcessHandle>(std::move(*handle));
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // Armed before the task is dispatched, so time spent queueing behind other decisions counts
  // towards the deadline too.
  if (message->actionType() == ActionType::Auth) armFallback(message, answered);
  // The task holds the message strongly but the client weakly: queued work does not keep the
  // client alive. Once locked, though, self may be the last reference, which is why the destructor
  // can run on a pool thread.
  options_.dispatch([weak = weak_from_this(), message, installer, answered] {
    if (const auto self = weak.lock()) self->handleMessage(message, installer);
    // Set after handleMessage() returns, so it covers the answer as well. The release pairs with
    // the fallback's acquire load.
    answered->store(true, std::memory_order_release);
  });
}

// Schedules an answer that allows everything, for a decision that takes too long. With a deadline
// 60 seconds away and a margin of 5, it runs at 55 seconds and does nothing if the message is gone
// or the flag is set.
void QELAuthOpenESClient::armFallback(const MessageRef& message,
                                      std::shared_ptr<std::atomic<bool>> answered) {
  // A weak reference only: an answered message must release its kernel event at once.
  std::weak_ptr<platform::es::Message> weakMessage = message;
  // Through the gate, never owning: this client must not end on its clock's thread.
  client_->clock().runAt(message->deadline() - options_.fallbackMargin, [this, gate = clientGate_,
                                                                         weakMessage, answered] {
    gate->pass([&] {
      const auto message = weakMessage.lock();
      if (!message || answered->load(std::memory_order_acquire)) return;
      const auto pid = message->process().pid;
      log_.error("AUTH_OPEN: Deadline reached: allowing all flags for pid {} ({})", pid,
                 client_->processName(pid));
      client_->respondFlagsResult(message, kAllOpenFlags, false);
    });
  });
}

// Runs on the dispatcher's thread, normally the decision pool, and may take as long as the
// policies do. Checks go from cheap to costly: kind of event, opener and file type, controller,
// package already in progress, and only then the evaluation.
void QELAuthOpenESClient::handleMessage(const MessageRef& message,
                                        std::shared_ptr<platform::ProcessHandle> installer) {
  if (message->actionType() != ActionType::Auth) {
    log_.info("AUTH_OPEN: Unexpected non-AUTH action type ({})",
              static_cast<int>(message->actionType()));
    return;
  }
  if (message->eventType() != EventType::AuthOpen) {
    log_.info("AUTH_OPEN: Unexpected non-AUTH_OPEN event type ({}); responding with ALLOW",
              static_cast<int>(message->eventType()));
    // Open events are answered with flags, other authorisation events with a plain allow or deny,
    // hence the different call here.
    const auto result = client_->respondAuthResult(message, AuthResult::Allow, true);
    if (result != RespondResult::Success)
      log_.error("AUTH_OPEN: Error from es_respond_auth_result: {}", static_cast<int>(result));
    return;
  }
  // Each return below calls this exactly once beforehand; a new path must do the same, or the
  // opener is left waiting for the fallback. A denial is an answer with no flags granted.
  const auto respond = [&](bool allow) {
    const auto result =
        client_->respondFlagsResult(message, allow ? kAllOpenFlags : kNoFlags, false);
    if (result != RespondResult::Success)
      log_.error("AUTH_OPEN: error from es_respond_flags_result: {}", static_cast<int>(result));
  };
  const auto& process = message->process();
  const auto* open = message->get<platform::es::OpenEvent>();
  if (process.executable.path != installer_ || !open || !isInstallerPackage(open->file.path)) {
    respond(true);
    return;
  }

  const auto& path = open->file.path;
  log_.info("AUTH_OPEN: message {} for Installer package at {}", message->sequence(), path);
  if (!controller().available()) {
    log_.error("AUTH_OPEN: Could not locate execution controller.");
    respond(true);
    return;
  }
  log_.info("AUTH_OPEN: simulating install helper to evaluate policies for {}", path);
  QELStoredEvent event;
  event.filePath = std::filesystem::path(path).lexically_normal().string();
  event.pid = process.pid;
  event.executingUser = std::to_string(process.euid);
  event.operation = EventOperation::installHelper;
  event.vnode_id = open->file.vnodeId();

  // One package is handled at a time. Opening the current one again is allowed without a new
  // evaluation; another package is denied, but this branch returns before terminateProcess(), so
  // the Installer keeps running.
  const auto current = controller().currentPKG();
  if (!current.empty()) {
    if (current == path) {
      log_.info("AUTH_OPEN: already handling installer pkg {}... replying allow", path);
      respond(true);
    } else {
      log_.info("AUTH_OPEN: waiting until '{}' is done, denying this pkg installer'", current);
      respond(false);
    }
    return;
  }

  // A candidate with this file name means the package is already known to the controller, so the
  // stored event is not sent a second time.
  if (!controller().hasCandidateNamed(lastComponent(path)))
    controller().sendInstallerPackageStoredEvent(event);
  log_.info("AUTH_OPEN: evaluating policies for installer package");
  try {
    controller().evaluatePoliciesForInstallerPackage(event);
  } catch (const std::exception& error) {
    log_.error("AUTH_OPEN: policy evaluation failed: {}", error.what());
    // Turns a failed evaluation into the -1 case below, which denies the open.
    event.response = -1;
  }

  bool allow = true;
  const auto response = event.response.value_or(0);
  switch (response) {
    case EventResponse::kernelStillEvaluating:
      log_.info("AUTH_OPEN: still evaluating; denying open of installer package");
      // Recorded although the open is denied, marked as still under evaluation; the denied and
      // error cases record nothing.
      processCandidate(message, event, /*stillEvaluating=*/true);
      allow = false;
      break;
    case EventResponse::installWillBeElevated:
    case EventResponse::noPolicies:
      log_.info("AUTH_OPEN: policy evaluation completed; allowing open of installer package");
      processCandidate(message, event, /*stillEvaluating=*/false);
      break;
    case EventResponse::denied:
      log_.info("AUTH_OPEN: denying open of installer package");
      allow = false;
      break;
    case -1:
      log_.error("AUTH_OPEN: error during policy evaluation; denying open of installer package");
      allow = false;
      break;
    // Any response not listed leaves the open allowed, but no candidate is recorded and the
    // package does not become current.
    default:
      break;
  }
  // The package is current before the open is answered, so the Installer's next open (which can
  // follow at once) already sees it.
  if (allow &&
      (response == EventResponse::installWillBeElevated || response == EventResponse::noPolicies)) {
    controller().setCurrentPKG(*event.filePath);
    log_.debug("AUTH_OPEN: currently handling pkg '{}'", *event.filePath);
  }
  respond(allow);
  // Every denial from the switch ends the Installer, one still under evaluation included. This
  // comes after the answer, and uses the handle taken in intake() rather than the pid, which is
  // passed for logging.
  if (!allow) terminateProcess(installer.get(), process.pid);
}

void QELAuthOpenESClient::processCandidate(const MessageRef& message, const QELStoredEvent& event,
                                           bool stillEvaluating) {
  // Asked again because the controller may have gone away during the evaluation.
  if (!controller().available()) {
    log_.error("AUTH_OPEN: Could not locate execution controller.");
    return;
  }
  const auto& process = message->process();
  const auto& target = event.filePath.value_or("");
  controller().recordPackageCandidate({lastComponent(target), target, process.pid, process.ppid,
                                       process.euid, process.egid, event.vnode_id.value_or(0)},
                                      stillEvaluating);
}

// Returns true when SIGTERM was sent, which does not mean that the process has ended. A null
// handle has no error of its own, so ESRCH is logged for it.
bool QELAuthOpenESClient::terminateProcess(const platform::ProcessHandle* process, pid_t pid) {
  if (!process) {
    log_.error("AUTH_OPEN: process {} not found (errno {})", pid, ESRCH);
    return false;
  }
  // Signal 0 delivers nothing and only checks that the process can be signalled, which separates a
  // process already gone from a SIGTERM that failed.
  if (const auto alive = process->signal(0); !alive) {
    log_.error("AUTH_OPEN: process {} not found (errno {})", pid, alive.error().value());
    return false;
  }
  if (const auto sent = process->signal(SIGTERM); !sent) {
    log_.error("AUTH_OPEN: process {} was not terminated (errno {})", pid, sent.error().value());
    return false;
  }
  log_.debug("AUTH_OPEN: terminated process {}", pid);
  return true;
}

// Only logs the action: the decision itself is answered in handleMessage(), and the result is 0
// whatever the action.
std::int32_t QELAuthOpenESClient::postAction(std::int32_t action, const DecisionMessage& message) {
  switch (action) {
    case 21:
      log_.debug("AUTH_OPEN: Received DENY action for path '{}' (pid {}).", message.pathText(),
                 message.pid);
      break;
    case 20:
      log_.debug("AUTH_OPEN: Received ALLOW action for path '{}' (pid {}).", message.pathText(),
                 message.pid);
      break;
    default:
      log_.debug("AUTH_OPEN: Received action {} for path '{}' (pid {}).", action,
                 message.pathText(), message.pid);
      break;
  }
  return 0;
}

// Forgets the candidates recorded for a package whose install was denied; for any other outcome
// they stay listed. Candidates are matched by source, which processCandidate() fills from the same
// filePath field.
void QELAuthOpenESClient::completeInstallHelper(const QELStoredEvent& event) {
  if (!event.isDenied()) return;
  for (const auto& key : controller().removeCandidatesWithSource(event.filePath.value_or("")))
    log_.debug("Removing candidate '{}' on install package completion.", key);
}

}  // namespace qel
