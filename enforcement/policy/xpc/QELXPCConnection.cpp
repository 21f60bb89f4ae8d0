/*
 * Wraps one end of a connection, either a server around a listener or a client around a single
 * connection, and keeps the real interface out of reach until a connect call has gone through. On
 * a server, the listener's delegate judges each peer by user id and program, then exports a
 * validator that swaps in the real object when the peer calls connect. On a client, resume makes
 * that call and blocks on a shared Validation until a reply, a break or the time-out. Handlers and
 * the client's connection are shared between threads under mutex_, while interfaces, the exported
 * object and the peer rules are read without it and so must be set before resume.
 */
#include "enforcement/policy/xpc/QELXPCConnection.h"

#include <unistd.h>

#include <condition_variable>
#include <fstream>

#include "enforcement/policy/xpc/QELXPCConnectionProtocol.h"
#include "platform/codesign/CodeObject.h"

namespace qel {
namespace {

constexpr const char* kValidateOperation = "QELXPCConnection::validateConnection";

// The outcome of a client's validation: the first of the reply, the time-out and a broken
// connection decides it.
class Validation {
 public:
  enum class State { waiting, validated, abandoned };

  // Decides once; the action runs before the waiter learns the outcome.
  bool settle(State state, const std::function<void()>& action = nullptr) {
    // The action runs under this lock, so it must not call back into the same Validation. In
    // return, a waiter that sees validated can rely on the action's effects being in place.
    std::lock_guard lock(mutex_);
    if (state_ != State::waiting) return false;
    if (action) action();
    state_ = state;
    changed_.notify_all();
    return true;
  }

  // Wakes the waiter without deciding, when the connection broke before any reply.
  void wake() {
    // A break leaves state_ at waiting on purpose: a reply already being handled can still settle
    // as validated, and the waiter then has to settle the matter itself.
    std::lock_guard lock(mutex_);
    broken_ = true;
    changed_.notify_all();
  }

  State wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate also covers a reply or break that came before the wait began, which then
    // returns at once. A result of waiting means time-out or break, and the two are not told
    // apart.
    changed_.wait_for(lock, timeout, [this] { return state_ != State::waiting || broken_; });
    return state_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::waiting;
  bool broken_ = false;
};

struct ProcessInfo {
  std::string name;
};

// The caller's process facts; on failure the return code and errno for the log line.
std::expected<ProcessInfo, std::pair<int, int>> readProcessInfo(pid_t pid) {
  // The kernel cuts this name to 15 characters, so it serves log lines only and is no proof of
  // which program is running.
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!in || !std::getline(in, name)) return std::unexpected(std::pair{-1, errno});
  return ProcessInfo{name};
}

}  // namespace

QELXPCConnection::QELXPCConnection(Private)
    : validationInterface_(platform::XpcInterface::of<QELXPCConnectionProtocol>()) {}

// A service's connections end with it, before anything they use can go.
QELXPCConnection::~QELXPCConnection() {
  // By now no shared_ptr owns this object, so the weak pointers held by the handlers no longer
  // lock and the owner's invalidation handler is not called for connections ended here.
  if (currentConnection_) currentConnection_->invalidate();
  if (listenerObject_) listenerObject_->shutDown();
}

std::shared_ptr<QELXPCConnection> QELXPCConnection::initServer(
    std::shared_ptr<platform::XpcListener> listener) {
  // Built through make_shared because the delegate and the handlers use weak_from_this, which
  // gives an empty pointer for an object that no shared_ptr owns.
  auto connection = std::make_shared<QELXPCConnection>(Private{});
  connection->listenerObject_ = std::move(listener);
  return connection;
}

std::shared_ptr<QELXPCConnection> QELXPCConnection::initServer(const std::string& serviceName) {
  const auto scope =
      ::geteuid() == 0 ? platform::XpcServiceScope::system : platform::XpcServiceScope::user;
  return initServer(platform::XpcListener::forService(serviceName, scope));
}

std::shared_ptr<QELXPCConnection> QELXPCConnection::initClient(
    const platform::XpcEndpoint& endpoint) {
  if (!endpoint.valid()) return nullptr;
  auto connection = std::make_shared<QELXPCConnection>(Private{});
  connection->currentConnection_ = platform::XpcConnection::toEndpoint(endpoint);
  return connection;
}

std::shared_ptr<QELXPCConnection> QELXPCConnection::initClient(const std::string& serviceName,
                                                               bool privileged) {
  if (serviceName.empty()) return nullptr;
  auto connection = std::make_shared<QELXPCConnection>(Private{});
  connection->currentConnection_ =
      platform::XpcConnection::toService(serviceName, privileged ? platform::XpcServiceScope::system
                                                                 : platform::XpcServiceScope::user);
  return connection;
}

const std::vector<platform::CodeRequirement>& QELXPCConnection::platformRequirements() {
  // sudo runs the agent's sudo plug-in, which asks the enforcement service about commands.
  static const std::vector<platform::CodeRequirement> requirements = {
      platform::CodeRequirement::program("/usr/bin/sudo").withUid(0),
  };
  return requirements;
}

std::optional<platform::XpcInterface> QELXPCConnection::exportedInterface() const {
  if (!exportedObject_) return std::nullopt;
  return exportedObject_->interface();
}

std::shared_ptr<platform::XpcConnection> QELXPCConnection::currentConnection() const {
  std::lock_guard lock(mutex_);
  return currentConnection_;
}

std::function<void()> QELXPCConnection::ownerInvalidationHandler() {
  // The owner's handler is looked up when the connection breaks, not when this function is built,
  // so one replaced or cleared in the meantime takes effect. The weak pointer keeps a connection's
  // handlers from holding this object alive.
  return [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    if (auto handler = self->handlerIn(self->invalidationHandler_)) handler();
  };
}

void QELXPCConnection::replaceHandler(std::function<void()>& slot, std::function<void()> handler) {
  {
    std::lock_guard lock(mutex_);
    // After the swap the parameter holds the old handler, which is destroyed once the lock is
    // released. Destroying it under the lock could deadlock if something it captured called back
    // into this object.
    slot.swap(handler);
  }
}

std::function<void()> QELXPCConnection::handlerIn(const std::function<void()>& slot) const {
  std::lock_guard lock(mutex_);
  // Returns a copy so that the caller runs it without mutex_, which lets a handler call setters
  // here. A handler replaced just after the copy may therefore still run once.
  return slot;
}

bool QELXPCConnection::resume() {
  if (listenerObject_) {
    // This object owns the listener, so a strong pointer in its delegate would form a cycle. Once
    // the owner is gone, new connections are refused.
    listenerObject_->setDelegate([weak = weak_from_this()](const auto& connection) {
      auto self = weak.lock();
      return self && self->shouldAcceptNewConnection(connection);
    });
    if (auto started = listenerObject_->resume(); !started) {
      log_.error("Unable to listen on {}: {}", listenerObject_->serviceName(),
                 started.error().description);
      return false;
    }
    return true;
  }
  if (auto connection = currentConnection()) return resumeClient(connection);
  return false;
}

bool QELXPCConnection::resumeClient(const std::shared_ptr<platform::XpcConnection>& connection) {
  auto validation = std::make_shared<Validation>();
  // Until the reply arrives the connection carries only the validation interface, and proxy()
  // recognises an unvalidated connection by exactly this value.
  connection->setRemoteInterface(validationInterface_);
  auto ownerHandler = ownerInvalidationHandler();
  auto onBreak = [ownerHandler, validation] {
    validation->wake();
    ownerHandler();
  };
  // Both handlers are in place before the connection resumes, so an early break wakes the waiter
  // instead of costing the full time-out.
  connection->setInvalidationHandler(onBreak);
  connection->setInterruptionHandler(onBreak);
  connection->resume();
  auto proxy = connection->remoteObjectProxy(
      [validation](const platform::XpcError&) { validation->wake(); });
  proxy.call(&QELXPCConnectionProtocol::connect, [weak = weak_from_this(), connection, validation] {
    auto self = weak.lock();
    if (!self) return;
    const auto install = [&] { connection->setRemoteInterface(self->remoteInterface_); };
    // Losing here means resumeClient has already given up, so a late reply neither installs the
    // real interface nor tells the owner. The accepted handler runs after the waiter is released,
    // so resume may return before it has finished.
    if (!validation->settle(Validation::State::validated, install)) return;
    if (auto accepted = self->handlerIn(self->acceptedHandler_)) accepted();
  });
  if (validation->wait(validationTimeout) == Validation::State::validated) return true;
  // The reply may have won the race after the wait ended.
  if (!validation->settle(Validation::State::abandoned)) return true;
  // currentConnection_ still points at this connection after a failure; clearing the interface is
  // what makes proxy() return nothing.
  connection->setRemoteInterface(std::nullopt);
  connection->invalidate();
  return false;
}

void QELXPCConnection::invalidate() {
  std::shared_ptr<platform::XpcConnection> connection;
  {
    std::lock_guard lock(mutex_);
    // Moved out under the lock but invalidated outside it, because the connection's handler takes
    // mutex_ in handlerIn. A client invalidated this way has no connection left, so a later resume
    // returns false.
    connection = std::move(currentConnection_);
  }
  if (connection) {
    connection->invalidate();
    return;
  }
  if (listenerObject_) listenerObject_->invalidate();
}

void QELXPCConnection::shutDown() {
  // A client has no listener, so this does nothing for it; invalidate is what ends a client.
  if (listenerObject_) listenerObject_->shutDown();
}

std::optional<platform::XpcRemoteProxy> QELXPCConnection::remoteObjectProxy() {
  return proxy(false);
}

std::optional<platform::XpcRemoteProxy> QELXPCConnection::synchronousRemoteObjectProxy() {
  return proxy(true);
}

std::optional<platform::XpcRemoteProxy> QELXPCConnection::proxy(bool synchronous) {
  auto connection = currentConnection();
  if (!connection) return std::nullopt;
  const auto interface = connection->remoteInterface();
  if (!interface || *interface == validationInterface_) return std::nullopt;
  std::weak_ptr<platform::XpcConnection> weak = connection;
  // An error reported through either kind of proxy invalidates the whole connection, not just the
  // failed call. The logger is copied and the connection held weakly, so the handler stays usable
  // after this object is gone.
  auto errorHandler = [log = log_, weak, synchronous](const platform::XpcError& error) {
    if (synchronous)
      log.error("Error obtaining synchronous remote object proxy: {}", error.description);
    else
      log.error("Error obtaining remote object proxy: {}", error.description);
    if (auto broken = weak.lock()) broken->invalidate();
  };
  return synchronous ? connection->synchronousRemoteObjectProxy(errorHandler)
                     : connection->remoteObjectProxy(errorHandler);
}

bool QELXPCConnection::shouldAcceptNewConnection(
    const std::shared_ptr<platform::XpcConnection>& connection) {
  const auto& peer = connection->peerCredentials();
  // Zero stands for a peer without credentials and is used for the log and the process lookup;
  // such a peer is refused further down whatever the settings.
  const pid_t pid = peer ? peer->pid : 0;
  if (requiredPeerUid_ && (!peer || peer->uid != *requiredPeerUid_)) {
    log_.error("Process {} is refused: only user {} may connect", pid, *requiredPeerUid_);
    return false;
  }
  // A program that does not run as root cannot look into root's processes, and a root peer
  // holds every right over it anyway: where only root may connect, root's uid is the check.
  const bool rootForNonRoot =
      requiredPeerUid_ == uid_t{0} && peer && peer->uid == 0 && ::geteuid() != 0;
  // A missing peer gets a success value merely as a filler, which is why the next condition tests
  // peer again before trusting it.
  const auto sameSigner =
      rootForNonRoot || !peer ? std::expected<void, SignerMismatch>() : checkSameSigner(*peer);
  if (!rootForNonRoot && (!peer || !sameSigner)) {
    // A peer whose process entry cannot be read, for instance because it has already exited, is
    // refused before any platform requirement is tried.
    auto info = readProcessInfo(pid);
    if (!peer || !info) {
      const auto [code, error] = info ? std::pair{-1, 0} : info.error();
      log_.error("Failed to get process info for process {}, return code {}, errno {}", pid, code,
                 error);
      return false;
    }
    const auto& requirements =
        platformRequirementsOverride_ ? *platformRequirementsOverride_ : platformRequirements();
    const bool allowed = std::any_of(
        requirements.begin(), requirements.end(),
        [&](const auto& requirement) { return validateConnection(*peer, requirement); });
    if (!allowed) {
      // The platform's programs are rarely the caller meant: why it is no agent program is
      // what an administrator needs to know, on a line of its own after the refusal.
      log_.error("Process {} is blocked from connecting", info->name);
      // Reading the error is valid here: a missing peer has already returned, so only a failed
      // signer check reaches this point.
      const auto& mismatch = sameSigner.error();
      if (mismatch.ownProgram)
        log_.error(
            "Process {} ({}) is refused because this process ({}) is no agent program itself: {}",
            info->name, pid, ::getpid(), mismatch.error.description);
      else
        log_.error("Process {} ({}) is no agent program: {}", info->name, pid,
                   mismatch.error.description);
      return false;
    }
  }
  std::weak_ptr<QELXPCConnection> owner = weak_from_this();
  std::weak_ptr<platform::XpcConnection> weakConnection = connection;
  // The connection holds this validator, so capturing it strongly would be a cycle. The owner's
  // handlers are attached before the real object is exported, and a peer that leaves without
  // calling connect is never reported to the owner.
  auto validator = std::make_shared<QELXPCConnectionInterface>([owner, weakConnection] {
    auto self = owner.lock();
    auto accepted = weakConnection.lock();
    if (!self || !accepted) return;
    auto handler = self->ownerInvalidationHandler();
    accepted->setInterruptionHandler(handler);
    accepted->setInvalidationHandler(handler);
    accepted->setExportedObject(self->exportedObject_);
    if (auto handler = self->handlerIn(self->acceptedHandler_)) handler();
  });
  // Exported before resume, so that the peer's first call already finds the validator.
  connection->setExportedObject(platform::XpcExportedObject::of(validator));
  connection->resume();
  return true;
}

std::expected<void, QELXPCConnection::SignerMismatch> QELXPCConnection::checkSameSigner(
    const platform::PeerCredentials& peer) const {
  const auto agent = platform::CodeRequirement::agentProgram();
  auto own = platform::CodeObject::forSelf();
  // This process is checked first, and the true flag marks a failure on its own side, so the log
  // blames the right program.
  if (!own) return std::unexpected(SignerMismatch{own.error(), true});
  if (auto checked = agent.check(*own); !checked)
    return std::unexpected(SignerMismatch{checked.error(), true});
  if (auto checked = agent.checkPeer(peer); !checked)
    return std::unexpected(SignerMismatch{checked.error()});
  return {};
}

bool QELXPCConnection::validateConnection(const platform::PeerCredentials& token,
                                          const platform::CodeRequirement& requirement) const {
  // The program is judged before its memory map is read.
  std::optional<platform::CodeObject> code;
  // An empty code means the program could not be examined at all, as opposed to failing the
  // requirement. The error is then read without a test, which relies on checkPeer failing whenever
  // it leaves code empty.
  auto checked = requirement.checkPeer(token, &code);
  if (!code) {
    log_.error("{}: Error obtaining code object with audit token \"{}\": {}", kValidateOperation,
               token.text(), checked.error().status());
    return false;
  }
  if (checked) return true;
  const auto& error = checked.error();
  switch (error.code) {
    case platform::CodeSignError::Code::requirementUnusable:
      log_.error("{}: Error in requirement string \"{}\": {}", kValidateOperation,
                 requirement.text(), error.status());
      break;
    case platform::CodeSignError::Code::requirementNotMet:
      // Logged as information only, since requirements are tried in turn and a peer may fail one
      // and still meet the next.
      log_.info("{} - Validation of requirement '{}' failed", kValidateOperation,
                requirement.text());
      break;
    default:
      log_.error("{}: Error checking validity of requirement '{}': ({}) {}", kValidateOperation,
                 requirement.text(), error.status(), error.description);
  }
  return false;
}

}  // namespace qel
