/*
 * Drives one request from pending to a final status by polling on a timer, then watches a granted
 * approval on a second one. pollingTick asks the server through updateStatus,
 * processApprovalStatus maps the answer to a status, and setStatus tells the observers. mutex_
 * guards the changing fields and observersMutex_ the two observer maps; neither is held while
 * observers run or the server is asked, so callbacks may use the public methods. The timers hold
 * weak references, which is why a request is created through initWithStoredEvent.
 */
#include "enforcement/execution/approvals/QELEventRequest.h"

#include <fmt/format.h>

#include <utility>

#include "base/config/settings/TimingSettings.h"
#include "enforcement/policy/config/QELGlobalQueue.h"
#include "enforcement/policy/log/QelLogCategories.h"

namespace qel {
namespace {

constexpr double kLeeway = 0.25;

// The timer is running before the factory returns, so a tick may come before the caller has stored
// the pointer. A tick therefore gets its timer as an argument and does not read the field.
QELEventRequest::TimerFactory globalQueueTimers() {
  return [](std::chrono::duration<double> interval, QELDispatchTimer::Block tick) {
    auto timer = QELDispatchTimer::create(std::nullopt, interval.count(), kLeeway, false,
                                          qelGlobalQueue(), std::move(tick));
    timer->start();
    return timer;
  };
}

}  // namespace

QELEventRequest::Options QELEventRequest::Options::fromSettings() {
  Options options;
  options.pollInterval = zv::TimingSettings::seconds("approvalPollInterval", options.pollInterval);
  options.activeApprovalInterval =
      zv::TimingSettings::seconds("activeApprovalCheckInterval", options.activeApprovalInterval);
  // The limit is a plain count passed through a setting in seconds: the default 40 goes in as 40.0
  // seconds, whose count is 40 again. The cast cuts fractions, so 12.9 becomes 12.
  options.pollLimit =
      static_cast<int>(zv::TimingSettings::seconds("approvalPollLimit",
                                                   std::chrono::duration<double>(options.pollLimit))
                           .count());
  return options;
}

QELEventRequest::QELEventRequest(Private, QELStoredEvent event, Options options)
    : event_(std::move(event)),
      options_(std::move(options)),
      log_(qelLogger(LogCategory::eventRequest)) {
  // Both defaults are in place before a tick can run and are not replaced later, so options_ is
  // read without the lock.
  if (!options_.client) options_.client = std::make_shared<ApprovalsWebClient>();
  if (!options_.timers) options_.timers = globalQueueTimers();
}

std::shared_ptr<QELEventRequest> QELEventRequest::initWithStoredEvent(QELStoredEvent event,
                                                                      Options options) {
  auto request = std::make_shared<QELEventRequest>(Private{}, std::move(event), std::move(options));
  request->log_.debug("Starting timer for event '{}', '{}'", request->index(),
                      request->event_.filePath.value_or(""));
  // weak_from_this works only once a shared_ptr owns the object, so the timer is started here and
  // not in the constructor. A strong capture would close a cycle from request to timer to block
  // and keep the request alive.
  auto timer = request->options_.timers(
      request->options_.pollInterval, [weak = request->weak_from_this()](QELDispatchTimer& timer) {
        if (auto self = weak.lock()) self->pollingTick(timer);
      });
  std::lock_guard lock(request->mutex_);
  request->dispatchTimer_ = std::move(timer);
  return request;
}

// A running tick holds a strong reference, so destruction cannot overlap it, though it may happen
// on the timer's thread when that tick drops the last reference.
QELEventRequest::~QELEventRequest() {
  log_.debug("QELEventRequest -dealloc called");
  if (dispatchTimer_) dispatchTimer_->cancel();
  if (activeApprovalDispatchTimer_) activeApprovalDispatchTimer_->cancel();
}

std::string QELEventRequest::index() const {
  return event_.idx ? std::to_string(*event_.idx) : std::string("(null)");
}

std::string QELEventRequest::description() const {
  return fmt::format(
      "<QELEventRequest - Status: {}, Stored Event Filepath: {}, Stored Event "
      "Index: {}>",
      status(), event_.filePath.value_or("(null)"), index());
}

std::int64_t QELEventRequest::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

// Observers are told even when the value stays the same: a pending answer to a pending request
// reports 1 and 1.
void QELEventRequest::setStatus(std::int64_t status) {
  std::int64_t old;
  {
    std::lock_guard lock(mutex_);
    old = status_;
    status_ = status;
  }
  // Observers are called from a copy with no lock held, so they may read the status or add and
  // remove observers; std::mutex is not recursive. One removed in the meantime may still get this
  // call.
  std::map<std::size_t, StatusObserver> observers;
  {
    std::lock_guard lock(observersMutex_);
    observers = observers_;
  }
  for (const auto& [key, observer] : observers) observer(old, status);
}

std::optional<std::string> QELEventRequest::requestId() const {
  std::lock_guard lock(mutex_);
  return requestId_;
}

void QELEventRequest::setRequestId(std::optional<std::string> id) {
  std::lock_guard lock(mutex_);
  requestId_ = std::move(id);
}

int QELEventRequest::timeoutsSoFar() const {
  std::lock_guard lock(mutex_);
  return timeoutsSoFar_;
}

void QELEventRequest::setTimeoutsSoFar(int count) {
  std::lock_guard lock(mutex_);
  timeoutsSoFar_ = count;
}

std::optional<ApprovalRequestResponse::Time> QELEventRequest::expiryTime() const {
  std::lock_guard lock(mutex_);
  return expiryTime_;
}

void QELEventRequest::setExpiryTime(std::optional<ApprovalRequestResponse::Time> time) {
  std::lock_guard lock(mutex_);
  expiryTime_ = time;
}

std::optional<ApprovalRequestResponse> QELEventRequest::mostRecentResponse() const {
  std::lock_guard lock(mutex_);
  return mostRecentResponse_;
}

void QELEventRequest::setMostRecentResponse(std::optional<ApprovalRequestResponse> response) {
  std::optional<ApprovalRequestResponse> old;
  {
    std::lock_guard lock(mutex_);
    // Copied, not moved, because the observers below still need response.
    old = std::exchange(mostRecentResponse_, response);
  }
  std::map<std::size_t, ResponseObserver> observers;
  {
    std::lock_guard lock(observersMutex_);
    observers = responseObservers_;
  }
  for (const auto& [key, observer] : observers) observer(old, response);
}

std::size_t QELEventRequest::addResponseObserver(ResponseObserver observer) {
  std::lock_guard lock(observersMutex_);
  // Both kinds of observer draw keys from one counter, so the two maps never share a key. Their
  // order by key means that earlier observers are called first.
  responseObservers_.emplace(nextObserver_, std::move(observer));
  return nextObserver_++;
}

std::shared_ptr<QELDispatchTimer> QELEventRequest::dispatchTimer() const {
  std::lock_guard lock(mutex_);
  return dispatchTimer_;
}

std::shared_ptr<QELDispatchTimer> QELEventRequest::activeApprovalDispatchTimer() const {
  std::lock_guard lock(mutex_);
  return activeApprovalDispatchTimer_;
}

std::size_t QELEventRequest::addStatusObserver(StatusObserver observer) {
  std::lock_guard lock(observersMutex_);
  observers_.emplace(nextObserver_, std::move(observer));
  return nextObserver_++;
}

// An unknown key changes nothing, and neither does a response observer's key, since those sit in
// the other map.
void QELEventRequest::removeStatusObserver(std::size_t key) {
  std::lock_guard lock(observersMutex_);
  observers_.erase(key);
}

void QELEventRequest::pollingTick(QELDispatchTimer& timer) {
  log_.debug("QELEventRequest timer fired for event '{}'.", index());
  const auto& authenticator = event_.authenticatorConfiguration;
  // Turns the sign-in timeout into a number of polls at the default 15-second interval: a timeout
  // of 300 gives 20.
  const auto limit = authenticator ? authenticator->timeout / 15 : options_.pollLimit;
  if (status() == pending) {
    if (!requestId()) {
      if (authenticator) {
        log_.debug("Event '{}' pending MFA response", index());
        std::lock_guard lock(mutex_);
        // Without a request id there is no approval to read, so the tick itself counts toward the
        // limit.
        ++timeoutsSoFar_;
      }
    } else {
      log_.debug("Event '{}' status is pending '{}', checking for status update...", index(),
                 status());
      updateStatus();
    }
    // The comparison is strict: with a limit of 40, a count of 41 denies. If each tick counts,
    // that is 40 intervals after the first, or 600 seconds at 15 seconds each.
    if (limit < timeoutsSoFar()) {
      // Four polls of 15 seconds make a minute, so a limit of 40 is logged as 10 minutes.
      log_.debug(
          "QELEventRequest timer expired after {} minutes awaiting approval/authentication; "
          "denying the event request.",
          limit / 4);
      setStatus(denied);
    }
  }
  // Read again because the poll or the limit may just have changed it; a final status then stops
  // the timer within the same tick.
  const auto now = status();
  if (now == denied || now == offlineVerified || now == cancelled || now == approved) {
    // Without an approvalTypeId a granted approval is not watched, and following the request ends
    // here.
    if (now == approved && event_.approvalTypeId) startActiveApprovalTimer();
    log_.debug("Request status '{}' for event '{}', cancelling timer.", now, index());
    timer.cancel();
  } else {
    log_.debug("Current request status '{}', event '{}' waiting for a response...", now, index());
  }
}

void QELEventRequest::updateStatus() {
  try {
    const auto id = requestId();
    const auto answer = options_.client->isApproved(id.value_or(""), event_, false);
    if (answer) {
      // Stored before the status is processed, so a status observer that reads mostRecentResponse
      // finds the answer behind the change.
      setMostRecentResponse(*answer);
      processApprovalStatus(*answer);
    } else {
      // Counts reads without an answer in total, not in a row: an answer in between does not reset
      // the number.
      std::lock_guard lock(mutex_);
      ++timeoutsSoFar_;
    }
  } catch (const std::exception& error) {
    log_.error("ERROR CREATING APPROVAL REQUEST: {}", error.what());
  }
}

void QELEventRequest::processApprovalStatus(const ApprovalRequestResponse& response) {
  const auto approval = response.approvalStatus();
  log_.debug("Processing event '{}' approval status: {}", index(), approval);
  switch (approval) {
    case ApprovalRequestResponse::kTimedOut:
    case ApprovalRequestResponse::kInvalid:
      setStatus(failed);
      break;
    case ApprovalRequestResponse::kPending:
      setStatus(pending);
      break;
    case ApprovalRequestResponse::kDenied:
      setStatus(denied);
      break;
    case ApprovalRequestResponse::kApproved:
      // Set before the status, so observers told of the approval can already read its expiry.
      setExpiryTime(response.expiryTime());
      setStatus(approved);
      break;
    // The status stays as it was, so a pending request goes on being polled.
    case ApprovalRequestResponse::kOfflinePinPresent:
      break;
    default:
      log_.debug("Unexpected response while waiting for event '{}' approval: {}", index(),
                 approval);
      break;
  }
}

void QELEventRequest::startActiveApprovalTimer() {
  auto timer = options_.timers(options_.activeApprovalInterval,
                               [weak = weak_from_this()](QELDispatchTimer& timer) {
                                 if (auto self = weak.lock()) self->activeApprovalTick(timer);
                               });
  std::shared_ptr<QELDispatchTimer> earlier;
  {
    std::lock_guard lock(mutex_);
    earlier = std::exchange(activeApprovalDispatchTimer_, std::move(timer));
  }
  // A second start replaces the earlier watch instead of adding to it, and the cancel runs after
  // the lock is released.
  if (earlier) earlier->cancel();
}

void QELEventRequest::cancelActiveApprovalTimer() {
  log_.debug("Cancelling active approval '{}' timer.", index());
  // The getter returns its own reference, so the timer stays alive while cancel runs without the
  // lock.
  if (const auto timer = activeApprovalDispatchTimer()) timer->cancel();
}

// The watch changes what the owner reads (expiry, latest answer), never the status.
void QELEventRequest::activeApprovalTick(QELDispatchTimer& timer) {
  log_.debug("Checking for updates for active approval '{}'...", index());
  const auto answer = options_.client->isApproved(requestId().value_or(""), event_, false);
  if (!answer) {
    // No answer in time says nothing about the approval: the next tick asks again.
    log_.debug("No answer for active approval '{}'; checking again later.", index());
    return;
  }
  // This path returns before the answer is stored, so the expiry and the latest response keep
  // their earlier values.
  if (!answer->expiryTime()) {
    log_.debug("Active approval '{}' was a one-time approval.", index());
    timer.cancel();
    return;
  }
  const auto approval = answer->approvalStatus();
  // Expiry is noticed at the first tick after it, up to one interval late: at 60 seconds, an
  // approval that ends at 12:00:10 may be found expired at 12:01:00.
  if (std::chrono::system_clock::now() > *answer->expiryTime() &&
      approval == ApprovalRequestResponse::kApproved) {
    log_.debug("Active approval '{}' has expired.", index());
    timer.cancel();
  } else if (status() == approved && approval == ApprovalRequestResponse::kDenied) {
    log_.debug("Active approval '{}' was revoked.", index());
    timer.cancel();
  }
  // Reached after a cancel too, so the owner also gets the answer that ended the watch. The expiry
  // goes first because response observers run inside the next call.
  setExpiryTime(answer->expiryTime());
  setMostRecentResponse(*answer);
}

}  // namespace qel
