/*
 * Keeps a two-way link to another program of the same user, with its state on the main executor
 * and the blocking wait on the background pool. A set-up goes from setupDravikConnection() to
 * createDravikConnection() on the pool and back to connected(), which starts a listener and hands
 * its endpoint to the peer. Failures and lost connections meet in scheduleRetry(), which leads
 * back to the start while the link is wanted. Pushed statuses take a separate path, crossing from
 * a connection thread to the sink through newest_ under pushMutex_.
 */
#include "selfservice/core/link/TrelvanLink.h"

#include <unistd.h>

#include <asio/post.hpp>
#include <cmath>
#include <future>

#include "enforcement/policy/xpc/QELXPCControlInterface.h"
#include "platform/xpc/XpcListener.h"

namespace wrenfield {
namespace {

// What the anonymous listener exports: it forwards to the link while the link lives, so the
// listener the link holds does not keep the link alive.
class JITModeReceiver : public qel::QELJITModeXPCProtocol {
 public:
  explicit JITModeReceiver(std::weak_ptr<TrelvanLink> link) : link_(std::move(link)) {}
  void updateJITModeStatusWithMode(std::int64_t mode, std::optional<double> expiryDate,
                                   std::optional<std::string> ritmNumber) override {
    if (auto link = link_.lock())
      link->updateJITModeStatusWithMode(mode, expiryDate, std::move(ritmNumber));
  }

 private:
  std::weak_ptr<TrelvanLink> link_;
};

}  // namespace

std::optional<Date> expiryDateFromSeconds(std::optional<double> seconds) {
  // NaN compares false with both bounds below, so it would get past them and reach the cast.
  if (!seconds || std::isnan(*seconds)) return std::nullopt;
  // Beyond what the clock can hold (year 9999, say) the date stays at the clock's end.
  using Limits = std::chrono::duration<double>;
  // The comparison is done in double because casting a value the clock's integer ticks cannot hold
  // is undefined. The bounds are inclusive since max() may round up as a double. So 253402300799
  // is held at Date::max(), while 1.5 becomes 1500 ms.
  const double largest = std::chrono::duration_cast<Limits>(Date::duration::max()).count();
  if (*seconds >= largest) return Date::max();
  if (*seconds <= -largest) return Date::min();
  return Date(std::chrono::duration_cast<Date::duration>(Limits(*seconds)));
}

std::shared_ptr<TrelvanLink> TrelvanLink::create(MainExecutor main, LinkSettings settings) {
  // The link must be owned by a shared_ptr: weak_from_this() would otherwise give empty pointers,
  // and the set-up, retry and push callbacks would do nothing.
  return std::make_shared<TrelvanLink>(Private{}, std::move(main), settings);
}

TrelvanLink::TrelvanLink(Private, MainExecutor main, LinkSettings settings)
    : main_(std::move(main)), settings_(settings) {}

TrelvanLink::~TrelvanLink() {
  if (retry_) retry_->cancel();
  if (connection_) connection_->setInvalidationHandler(nullptr);
}

void TrelvanLink::setupDravikConnection() {
  // The flag stays up until connected(), failed() or cancel() takes it down, so a second request
  // in between starts no second attempt.
  if (reconnecting_) return;
  reconnecting_ = true;
  wanted_ = true;
  isDravikConnected.setWrappedValue(false);
  if (auto old = std::exchange(connection_, nullptr)) {
    // Without its handler, this invalidation schedules no new attempt.
    old->setInvalidationHandler(nullptr);
    asio::post(backgroundExecutor(), [old] { old->invalidate(); });
  }
  // Ties the result to this set-up. If it starts at 0 and cancel() raises attempt_ to 1,
  // connected() discards the result that arrives with 0, even when a newer set-up is already
  // running with 1.
  const auto attempt = attempt_;
  // The pool work holds copies and a weak pointer, so the link can be destroyed during the wait.
  // The hop back then finds no owner and invalidates the new connection itself.
  asio::post(backgroundExecutor(),
             [weak = weak_from_this(), main = main_, settings = settings_, attempt] {
               auto connection = createDravikConnection(weak, main, settings);
               asio::post(main, [weak, attempt, connection = std::move(connection)]() mutable {
                 if (auto self = weak.lock())
                   self->connected(attempt, std::move(connection));
                 else if (connection)
                   connection->invalidate();
               });
             });
}

void TrelvanLink::connected(std::uint64_t attempt,
                            std::shared_ptr<qel::QELXPCConnection> connection) {
  // A set-up that cancel() left behind: whatever it made is not kept, and the set-up that may
  // have started since is not disturbed.
  if (attempt != attempt_) {
    if (connection) {
      connection->setInvalidationHandler(nullptr);
      asio::post(backgroundExecutor(), [connection] { connection->invalidate(); });
    }
    return;
  }
  if (!connection) return failed();
  // Stored before the steps that can still fail, so that the next set-up finds this connection and
  // tears it down.
  connection_ = std::move(connection);
  if (auto old = std::exchange(listener_, nullptr)) old->invalidate();
  auto anonymous = platform::XpcListener::anonymous();
  if (!anonymous) return failed();
  auto server = qel::QELXPCConnection::initServer(std::move(*anonymous));
  // Only the user's own user application comes back on the endpoint.
  server->setRequiredPeerUid(::geteuid());
  server->setExportedObject<qel::QELJITModeXPCProtocol>(
      std::make_shared<JITModeReceiver>(weak_from_this()));
  // The listener has to be serving before its endpoint is handed over below.
  if (!server->resume()) return failed();
  listener_ = server;
  if (!wanted(attempt)) {
    reconnecting_ = false;
    return;
  }
  auto proxy = connection_->remoteObjectProxy();
  if (proxy && proxy->implements<qel::QELUtilityXPC>())
    proxy->call(&qel::QELUtilityXPC::setupUtilityConnection,
                listener_->listenerObject()->endpoint());
  isDravikConnected.setWrappedValue(true);
  reconnecting_ = false;
}

// The flag must be down by the time the retry fires, or setupDravikConnection() would return at
// once and the attempts would end.
void TrelvanLink::failed() {
  reconnecting_ = false;
  scheduleRetry();
}

void TrelvanLink::scheduleRetry() {
  // At most one retry waits, although a failed set-up and a lost connection both come here. After
  // cancel() a late invalidation schedules nothing.
  if (!wanted_ || retry_) return;
  retry_ =
      zv::DelayedTask<void>::start(main_, settings_.retryDelay.count(), [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        // Emptied before the new set-up, because scheduleRetry() refuses while retry_ holds a task
        // and a second failure would then end the attempts.
        self->retry_.reset();
        self->setupDravikConnection();
      });
}

// Taking reconnecting_ down lets a new set-up start at once, even while the old one still waits on
// the pool.
void TrelvanLink::cancel() {
  wanted_ = false;
  ++attempt_;
  reconnecting_ = false;
  if (auto retry = std::exchange(retry_, std::nullopt)) retry->cancel();
}

// True means that the call was handed to the connection, not that the mode changed; a change
// arrives as a push.
bool TrelvanLink::toggleJITMode() {
  auto proxy = connection_ ? connection_->remoteObjectProxy() : std::nullopt;
  if (!proxy || !proxy->implements<qel::QELUtilityXPC>()) return false;
  proxy->call(&qel::QELUtilityXPC::toggleJITMode);
  return true;
}

std::shared_ptr<qel::QELXPCConnection> TrelvanLink::createDravikConnection(
    std::weak_ptr<TrelvanLink> owner, MainExecutor main, LinkSettings settings) {
  auto connection = qel::QELXPCConnection::initClient(
      qel::QELXPCNotifierInterface::utilityServiceId(), /*privileged=*/false);
  if (!connection) return nullptr;
  connection->setRemoteInterface(qel::QELXPCNotifierInterface::utilityInterface());
  // The handler hops to the main executor because retry_ and wanted_ are used there without a
  // lock.
  connection->setInvalidationHandler([owner, main] {
    asio::post(main, [owner] {
      if (auto self = owner.lock()) self->scheduleRetry();
    });
  });
  std::promise<void> accepted;
  auto outcome = accepted.get_future();
  auto finalizer = std::make_shared<zv::ContinuationFinalizer<void>>(std::move(accepted));
  // Set before resume(), so that an acceptance that comes at once is not missed.
  connection->setAcceptedHandler([finalizer] { finalizer->resume(); });
  // The wait keeps its own clock. A time-out run as pool work could not run while every pool
  // thread waited here (several attempts at once), and each would wait for ever.
  const auto deadline =
      std::chrono::steady_clock::now() + zv::delayDuration(settings.acceptanceWait.count());
  connection->resume();
  if (outcome.wait_until(deadline) == std::future_status::ready) return connection;
  // With the handler removed, the invalidation schedules nothing; the null result leads to
  // failed(), which schedules the retry.
  connection->setInvalidationHandler(nullptr);
  connection->invalidate();
  return nullptr;
}

void TrelvanLink::updateJITModeStatusWithMode(std::int64_t mode, std::optional<double> expiryDate,
                                              std::optional<std::string> ritmNumber) {
  JITModeStatus status{static_cast<qel::QELJITMode>(mode), expiryDateFromSeconds(expiryDate),
                       std::move(ritmNumber)};
  std::lock_guard lock(pushMutex_);
  newest_ = std::move(status);
  // If 2000 pushes arrive before the main executor runs, the first posts the hop and the others
  // only replace newest_, so the sink sees the last one.
  if (hopPending_) return;
  hopPending_ = true;
  asio::post(main_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->publishNewest();
  });
}

void TrelvanLink::publishNewest() {
  std::optional<JITModeStatus> status;
  {
    std::lock_guard lock(pushMutex_);
    // The status is taken and the flag cleared under one lock, so a push that comes later posts a
    // hop of its own and is not lost. The sink runs outside the lock and does not hold up the
    // connection threads.
    status = std::exchange(newest_, std::nullopt);
    hopPending_ = false;
  }
  if (status && sink_) sink_(*status);
}

}  // namespace wrenfield
