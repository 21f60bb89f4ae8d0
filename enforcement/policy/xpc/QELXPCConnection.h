#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/codesign/CodeRequirement.h"
#include "platform/codesign/PeerCredentials.h"
#include "platform/log/Logger.h"
#include "platform/xpc/XpcConnection.h"
#include "platform/xpc/XpcInterface.h"
#include "platform/xpc/XpcListener.h"
#include "platform/xpc/XpcRemoteProxy.h"

namespace qel {

// The enforcement family's one connection class, as a server on a named service or an
// anonymous listener, or as a client of either. A server lets in callers that are agent
// programs like itself, or the system programs that play a role of their own (sudo). Every
// accepted connection first exports only the validation call connect; the real object is
// exported, and the owner told, only once the caller has made it. A client makes that call on
// resume and waits for the reply at most validationTimeout.
class QELXPCConnection : public std::enable_shared_from_this<QELXPCConnection> {
 public:
  // How long a client waits for its validation reply.
  static inline std::chrono::milliseconds validationTimeout{2000};

  static std::shared_ptr<QELXPCConnection> initServer(
      std::shared_ptr<platform::XpcListener> listener);
  // A root process serves system services; a per-user program serves its user's.
  static std::shared_ptr<QELXPCConnection> initServer(const std::string& serviceName);
  // A server lets in only peers of this user id (set before resume), and among them only the
  // programs it lets in otherwise; a server that does not run as root takes root's uid alone.
  void setRequiredPeerUid(uid_t uid) { requiredPeerUid_ = uid; }

  // Nothing when no connection can be made.
  static std::shared_ptr<QELXPCConnection> initClient(const platform::XpcEndpoint& endpoint);
  static std::shared_ptr<QELXPCConnection> initClient(const std::string& serviceName,
                                                      bool privileged);

  // The system programs that may call a server besides the agent's own programs, in the order
  // they are tried.
  static const std::vector<platform::CodeRequirement>& platformRequirements();
  // A server's own list of those system programs, in place of platformRequirements(); set
  // before resume (tests point a requirement at a program of their own).
  void setPlatformRequirements(std::vector<platform::CodeRequirement> requirements) {
    platformRequirementsOverride_ = std::move(requirements);
  }

  ~QELXPCConnection();
  QELXPCConnection(const QELXPCConnection&) = delete;
  QELXPCConnection& operator=(const QELXPCConnection&) = delete;

  // A server starts listening; a client connects, validates and blocks the calling thread
  // until the reply or the time-out. Never call it on a connection's strand. False when a
  // server cannot listen (its service is taken) or a client was not validated.
  bool resume();
  void invalidate();
  // A server stops taking connections and ends every connection it let in, returning once none
  // of their handlers runs any more: calls under way finish, and no new one starts. Called from
  // one of those handlers, it does not wait for that one.
  void shutDown();

  // The peer's proxy once validated; nothing before, or after a time-out.
  std::optional<platform::XpcRemoteProxy> remoteObjectProxy();
  std::optional<platform::XpcRemoteProxy> synchronousRemoteObjectProxy();

  bool shouldAcceptNewConnection(const std::shared_ptr<platform::XpcConnection>& connection);
  bool validateConnection(const platform::PeerCredentials& token,
                          const platform::CodeRequirement& requirement) const;

  // Set before resume.
  void setRemoteInterface(std::optional<platform::XpcInterface> interface) {
    remoteInterface_ = std::move(interface);
  }
  const std::optional<platform::XpcInterface>& remoteInterface() const { return remoteInterface_; }
  // The gate is asked before each call of an accepted connection (see XpcExportedObject).
  template <typename P>
  void setExportedObject(std::shared_ptr<P> object, platform::XpcExportedObject::Gate gate = {}) {
    exportedObject_ = platform::XpcExportedObject::of(std::move(object)).withGate(std::move(gate));
  }
  std::optional<platform::XpcInterface> exportedInterface() const;
  // Either may be replaced while the connection's threads run the one set before: the owner
  // drops its handler as it goes.
  void setAcceptedHandler(std::function<void()> handler) {
    replaceHandler(acceptedHandler_, std::move(handler));
  }
  void setInvalidationHandler(std::function<void()> handler) {
    replaceHandler(invalidationHandler_, std::move(handler));
  }

  const platform::XpcInterface& validationInterface() const { return validationInterface_; }
  const std::shared_ptr<platform::XpcListener>& listenerObject() const { return listenerObject_; }
  std::shared_ptr<platform::XpcConnection> currentConnection() const;

  struct Private {};
  explicit QELXPCConnection(Private);

 private:
  bool resumeClient(const std::shared_ptr<platform::XpcConnection>& connection);
  // Why a peer is not taken for one of the agent's programs: its own program, or this
  // process's (replaced by an upgrade, say), which no peer can be judged against.
  struct SignerMismatch {
    platform::CodeSignError error;
    bool ownProgram = false;
  };
  // Whether the peer is one of the agent's programs, as this process is; the reason when not.
  std::expected<void, SignerMismatch> checkSameSigner(const platform::PeerCredentials& peer) const;
  std::function<void()> ownerInvalidationHandler();
  // The handler set in `slot` when called; the one replaced ends outside the lock.
  void replaceHandler(std::function<void()>& slot, std::function<void()> handler);
  std::function<void()> handlerIn(const std::function<void()>& slot) const;
  std::optional<platform::XpcRemoteProxy> proxy(bool synchronous);

  std::optional<platform::XpcInterface> remoteInterface_;
  std::optional<std::vector<platform::CodeRequirement>> platformRequirementsOverride_;
  std::optional<uid_t> requiredPeerUid_;
  std::optional<platform::XpcExportedObject> exportedObject_;
  platform::XpcInterface validationInterface_;
  std::shared_ptr<platform::XpcListener> listenerObject_;
  mutable std::mutex mutex_;
  std::function<void()> acceptedHandler_;      // guarded by mutex_
  std::function<void()> invalidationHandler_;  // guarded by mutex_
  std::shared_ptr<platform::XpcConnection> currentConnection_;
  platform::Logger log_{"com.velmora.qel", "xpcconnection"};
};

}  // namespace qel
