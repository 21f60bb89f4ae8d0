/*
 * Takes connections on a strand and passes each one through the peer checks to the delegate.
 * resume() posts the first armAccept(); a readable socket runs onAcceptable(), which hands each
 * new connection to offer() and then arms the wait again. offer() refuses the peer or queues
 * decide(), which asks the delegate on a check thread. mutex_ guards the start and stop state and
 * the list of connections let in, while the descriptor, the timer and paused_ belong to the
 * strand.
 */
#include "platform/xpc/XpcListener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <future>

#include "platform/log/Logger.h"
#include "platform/xpc/XpcBudget.h"
#include "platform/xpc/XpcLimits.h"
#include "platform/xpc/XpcRuntime.h"
#include "platform/xpc/linux/LocalSocket.h"

namespace platform {
namespace {

const Logger& transportLog() {
  static const Logger logger{"com.velmora.zv.common", "xpctransport"};
  return logger;
}

// Threads that run one listener's caller checks at most: each runs one user's checks at a time.
constexpr std::size_t kCheckWorkers = 4;
// The checks of connections whose peer the kernel could not name.
constexpr uid_t kUnknownUser = static_cast<uid_t>(-1);

}  // namespace

XpcListener::XpcListener(Private, std::string serviceName, std::optional<XpcServiceScope> scope)
    : serviceName_(std::move(serviceName)),
      scope_(scope),
      strand_(asio::make_strand(XpcRuntime::context())),
      checks_(XpcCheckQueue::make(kCheckWorkers)) {}

std::shared_ptr<XpcListener> XpcListener::forService(std::string serviceName,
                                                     XpcServiceScope scope) {
  return std::make_shared<XpcListener>(Private{}, std::move(serviceName), scope);
}

std::expected<std::shared_ptr<XpcListener>, XpcError> XpcListener::anonymous() {
  auto pair = local_socket::makeSocketPair(true);
  if (!pair) return std::unexpected(XpcError::transport(XpcError::connectionInvalid, pair.error()));
  auto listener = std::make_shared<XpcListener>(Private{}, "(anonymous)", std::nullopt);
  listener->pendingSocket_ = std::move(pair->first);
  listener->endpointEnd_ = std::move(pair->second);
  return listener;
}

// invalidate() empties the path, so this does not remove a file that a successor has since bound
// at the same path.
XpcListener::~XpcListener() {
  if (!socketPath_.empty()) ::unlink(socketPath_.c_str());
}

// The delegate must not call this on its own listener: it runs with the mutex held shared and
// would wait for itself.
void XpcListener::setDelegate(Delegate delegate) {
  std::unique_lock lock(delegateMutex_);
  delegate_ = std::move(delegate);
}

XpcEndpoint XpcListener::endpoint() const {
  if (!endpointEnd_) return XpcEndpoint();
  return XpcEndpoint(endpointEnd_.duplicate());
}

std::expected<void, XpcError> XpcListener::resume() {
  std::lock_guard lock(mutex_);
  if (started_ || stopped_)
    return std::unexpected(
        XpcError::transport(XpcError::connectionInvalid,
                            fmt::format("The listener of {} cannot start again.", serviceName_)));
  if (scope_) {
    auto bound = local_socket::bindService(serviceName_, *scope_);
    if (!bound) {
      servedElsewhere_ = bound.error().servedElsewhere;
      startError_ = XpcError::transport(XpcError::connectionInvalid, bound.error().description);
      return std::unexpected(*startError_);
    }
    pendingSocket_ = std::move(bound->socket);
    lock_ = std::move(bound->lock);
    socketPath_ = std::move(bound->path);
  }
  // Set only after a successful bind, so resume() can be tried again after a failed one.
  started_ = true;
  local_socket::setNonBlocking(pendingSocket_.get());
  asio::post(strand_, [self = shared_from_this(), fd = pendingSocket_.release()] {
    self->descriptor_ = std::make_unique<asio::posix::stream_descriptor>(XpcRuntime::context(), fd);
    std::lock_guard lock(self->mutex_);
    // invalidate() may have run between the post and this handler, and the wait must then not be
    // armed.
    if (self->stopped_) {
      self->descriptor_->close();
      return;
    }
    self->armAccept();
  });
  return {};
}

std::optional<XpcError> XpcListener::startError() const {
  std::lock_guard lock(mutex_);
  return startError_;
}

bool XpcListener::servedElsewhere() const {
  std::lock_guard lock(mutex_);
  return servedElsewhere_;
}

void XpcListener::invalidate() {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  stopped_ = true;
  // The file goes before the lock: in the other order a new listener could bind the path and lose
  // its socket file to this unlink.
  if (!socketPath_.empty()) ::unlink(socketPath_.c_str());
  socketPath_.clear();
  // The name is free once this returns: nobody can reach the old socket after the unlink, so
  // a new listener may take the service while the old descriptor is still being closed.
  lock_.reset();
  checks_->stop();
  // Closing ends the pending wait with an error, which releases the reference to the listener that
  // its handler holds.
  asio::post(strand_, [self = shared_from_this()] {
    if (self->descriptor_) self->descriptor_->close();
    if (self->retryTimer_) self->retryTimer_->cancel();
  });
}

void XpcListener::shutDown() {
  invalidate();
  // Once the strand has run past the closing of the socket, no connection is being offered.
  if (!strand_.running_in_this_thread()) {
    // The strand runs handlers in the order they were posted, so this one follows the closing
    // posted by invalidate(). On the strand itself the wait would never end.
    std::promise<void> passed;
    asio::post(strand_, [&passed] { passed.set_value(); });
    passed.get_future().wait();
  }
  // The checks finish before the list is taken, because decide() adds to it. The list is then
  // swapped out, so mutex_ is free while handlers that may call this listener are waited for.
  checks_->stopAndWait();
  std::vector<std::weak_ptr<XpcConnection>> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(letIn_);
  }
  for (const auto& weak : connections)
    if (auto connection = weak.lock()) connection->invalidateAndWait();
}

void XpcListener::armAccept() {
  descriptor_->async_wait(
      asio::posix::stream_descriptor::wait_read,
      asio::bind_executor(strand_, [self = shared_from_this()](const std::error_code& error) {
        self->onAcceptable(error);
      }));
}

void XpcListener::onAcceptable(const std::error_code& error) {
  if (error || !descriptor_->is_open()) return;
  // One wake-up can stand for several connections, so the loop runs until the socket would block.
  // That relies on the non-blocking mode set in resume(); otherwise the last attempt would hold up
  // the strand.
  for (;;) {
    UniqueFd socket;
    if (scope_) {
      socket = UniqueFd(::accept4(descriptor_->native_handle(), nullptr, nullptr, SOCK_CLOEXEC));
    } else {
      // Each connection through an endpoint arrives as one end of a fresh pair. It names the
      // writers of what it receives from now on; whatever was written to it before arrives
      // unnamed and is refused.
      std::deque<UniqueFd> received;
      std::uint8_t marker = 0;
      const ssize_t count =
          local_socket::receiveWithDescriptors(descriptor_->native_handle(), &marker, 1, received);
      if (count == 0) return;
      if (count > 0 && received.size() == 1) socket = std::move(received.front());
      if (socket && !local_socket::passCredentials(socket.get())) socket.reset();
      // The receive itself succeeded, so errno would be stale for the tests below.
      if (count > 0 && !socket) continue;
    }
    if (!socket) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        pauseAccepting(errno);
        return;
      }
      transportLog().error("The listener of {} stops taking connections: {}", serviceName_,
                           std::strerror(errno));
      return;
    }
    if (paused_) {
      paused_ = false;
      transportLog().info("The listener of {} takes connections again.", serviceName_);
    }
    offer(std::move(socket));
  }
  {
    // The closing posted by invalidate() waits behind this handler, so a stop during the loop
    // shows only in the flag.
    std::lock_guard lock(mutex_);
    if (stopped_) return;
  }
  armAccept();
}

// Out of descriptors (or kernel memory), the waiting connection stays in the queue and the socket
// stays readable; the listener waits a moment for connections to close before it tries again,
// and never gives up.
void XpcListener::pauseAccepting(int cause) {
  // Logged once for each pause: paused_ is cleared only when a connection is taken, not at each
  // retry.
  if (!paused_)
    transportLog().error("The listener of {} pauses taking connections: {}", serviceName_,
                         std::strerror(cause));
  paused_ = true;
  if (!retryTimer_) retryTimer_ = std::make_unique<asio::steady_timer>(strand_);
  retryTimer_->expires_after(XpcLimits::current().acceptRetryPause);
  retryTimer_->async_wait(
      asio::bind_executor(strand_, [self = shared_from_this()](const std::error_code& error) {
        if (error || !self->descriptor_->is_open()) return;
        {
          // Cancelling does not undo a timer that has already expired, so the flag is checked too.
          std::lock_guard lock(self->mutex_);
          if (self->stopped_) return;
        }
        self->armAccept();
      }));
}

void XpcListener::offer(UniqueFd socket) {
  auto peer = PeerCredentials::fromSocket(socket.get());
  // A user service needs a peer with this process's effective uid, so one without credentials is
  // refused too.
  if (scope_ == XpcServiceScope::user && (!peer || peer->uid != ::geteuid())) {
    transportLog().error("Refused a connection to {} from another user ({}).", serviceName_,
                         peer ? peer->text() : std::string("unknown peer"));
    return;
  }
  std::optional<XpcBudget::Seat> seat;
  if (peer) {
    if (auto shared = peer->checkNamespaces(); !shared) {
      transportLog().error("Refused a connection to {} from {}: {}", serviceName_, peer->text(),
                           shared.error().description);
      return;
    }
    // Taken before the check and kept while it waits, so one user's checks are bounded too.
    seat = XpcBudget::shared().seatFor(peer->uid);
    if (!seat) {
      transportLog().error("Refused a connection to {} from {}: uid {} holds {} connections.",
                           serviceName_, peer->text(), peer->uid,
                           XpcLimits::current().connectionsPerUser);
      return;
    }
  }
  // Copied out first, because *peer is moved into the connection below.
  const uid_t uid = peer ? peer->uid : kUnknownUser;
  auto connection = XpcConnection::incoming(serviceName_, std::move(socket),
                                            peer ? std::optional(std::move(*peer)) : std::nullopt,
                                            std::move(seat));
  checks_->post(
      uid, [self = shared_from_this(), connection] { self->decide(connection); },
      [connection] { connection->invalidate(); });
}

void XpcListener::decide(const std::shared_ptr<XpcConnection>& connection) {
  {
    std::shared_lock lock(delegateMutex_);
    const bool stopped = [&] {
      // mutex_ is held only for this read, so the delegate can call methods that lock it, such as
      // invalidate().
      std::lock_guard state(mutex_);
      return stopped_;
    }();
    if (stopped || !delegate_ || !delegate_(connection)) {
      connection->invalidate();
      return;
    }
  }
  // A stop may have come while the delegate was answering. The connection is still listed, so a
  // shutDown() that waited for this check finds and ends it.
  std::lock_guard lock(mutex_);
  // Weak pointers leave a connection's lifetime to others, and clearing the expired ones here
  // keeps the list from growing with every connection ever let in.
  std::erase_if(letIn_, [](const auto& weak) { return weak.expired(); });
  letIn_.push_back(connection);
}

}  // namespace platform
