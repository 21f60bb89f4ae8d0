#pragma once

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/io/UniqueFd.h"
#include "platform/xpc/XpcCheckQueue.h"
#include "platform/xpc/XpcConnection.h"
#include "platform/xpc/XpcEndpoint.h"
#include "platform/xpc/XpcError.h"
#include "platform/xpc/XpcRuntime.h"
#include "platform/xpc/XpcServiceScope.h"

namespace platform {

// Takes connections for one named service, or for an anonymous endpoint. A peer outside this
// process's pid and user namespaces is refused at once (PeerCredentials::checkNamespaces), and
// so is a user who holds the most connections (XpcLimits), counting those still being checked.
// Every other new connection goes to the delegate on a thread of the listener's caller checks
// (XpcCheckQueue), away from the strand that takes connections: one at a time for each user,
// several users at once, so the delegate must be safe to call from several threads. The
// delegate configures the connection, resumes it and answers true to let it in. A connection it
// refuses is closed unread, so every message the caller sent on it fails with the invalid error.
// When the process runs out of descriptors the listener pauses briefly and takes connections
// again.
class XpcListener : public std::enable_shared_from_this<XpcListener> {
 public:
  using Delegate = std::function<bool(const std::shared_ptr<XpcConnection>&)>;

  // A listener on a named service; it takes the service's socket on resume().
  static std::shared_ptr<XpcListener> forService(std::string serviceName, XpcServiceScope scope);
  // A listener that has no name and is reached only through its endpoint.
  static std::expected<std::shared_ptr<XpcListener>, XpcError> anonymous();

  ~XpcListener();
  XpcListener(const XpcListener&) = delete;
  XpcListener& operator=(const XpcListener&) = delete;

  const std::string& serviceName() const { return serviceName_; }
  void setDelegate(Delegate delegate);

  // Starts taking connections. Fails when the service's socket cannot be taken, above all when
  // another live process serves the name. A stopped listener does not start again.
  std::expected<void, XpcError> resume();
  // Why the last resume() failed, for an owner that was only told it did; and whether it was
  // because another live process serves the name: a second start of a program, not a fault.
  std::optional<XpcError> startError() const;
  bool servedElsewhere() const;
  // Stops taking connections and drops those not yet checked; connections already let in go on.
  void invalidate();
  // Stops taking connections, waits for the checks under way and ends the connections it let
  // in, returning once none of their handlers runs any more (XpcConnection::invalidateAndWait):
  // for an owner that must be done with its peers before the process's clean-up at exit. A
  // handler of one of them, or the delegate, that calls it does not wait for itself.
  void shutDown();

  // The endpoint of an anonymous listener, to send to the one process that may connect.
  XpcEndpoint endpoint() const;

  struct Private {};
  XpcListener(Private, std::string serviceName, std::optional<XpcServiceScope> scope);

 private:
  void armAccept();
  void onAcceptable(const std::error_code& error);
  void pauseAccepting(int cause);
  void offer(UniqueFd socket);
  // On a thread of the caller checks: asks the delegate.
  void decide(const std::shared_ptr<XpcConnection>& connection);

  // First, so that it is held for as long as anything below works on the loop.
  XpcRuntime::Use use_;
  const std::string serviceName_;
  const std::optional<XpcServiceScope> scope_;  // absent for an anonymous listener
  asio::strand<asio::io_context::executor_type> strand_;

  // Held shared while the delegate runs, so that replacing it waits for the calls under way.
  std::shared_mutex delegateMutex_;
  Delegate delegate_;
  mutable std::mutex mutex_;
  bool started_ = false;
  bool stopped_ = false;
  std::optional<XpcError> startError_;
  bool servedElsewhere_ = false;
  UniqueFd lock_;
  std::filesystem::path socketPath_;
  UniqueFd endpointEnd_;  // the end of an anonymous listener's pair that endpoints copy
  UniqueFd pendingSocket_;
  const std::shared_ptr<XpcCheckQueue> checks_;
  // The connections let in, for shutDown(); gone ones are dropped as new ones come.
  std::vector<std::weak_ptr<XpcConnection>> letIn_;
  std::unique_ptr<asio::posix::stream_descriptor> descriptor_;
  // Used on the strand only.
  std::unique_ptr<asio::steady_timer> retryTimer_;
  bool paused_ = false;
};

}  // namespace platform
