#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "enforcement/execution/approvals/ApprovalRequestResponse.h"
#include "enforcement/execution/approvals/ApprovalsWebClient.h"
#include "enforcement/policy/config/QELDispatchTimer.h"
#include "enforcement/policy/records/QELStoredEvent.h"
#include "platform/log/Logger.h"

namespace qel {

// Follows one request waiting for an outside answer (a server approval or a sign-in): polls
// the server every 15 s while pending, gives up after a bounded number of unanswered polls,
// and watches a granted approval for expiry or revocation. Owners observe `status`; observers
// run synchronously on the thread that changed it. Neither timer keeps the request alive:
// releasing it stops both.
class QELEventRequest : public std::enable_shared_from_this<QELEventRequest> {
 public:
  enum Status : std::int64_t {
    created = 0,
    pending = 1,
    approved = 2,
    denied = 3,
    offlineGenerateCode = 4,
    offlineAwaitingResponse = 5,
    offlineVerified = 6,
    cancelled = 7,
    failed = 8,
  };

  // Makes a started repeating timer: first tick at once, then every interval.
  using TimerFactory = std::function<std::shared_ptr<QELDispatchTimer>(
      std::chrono::duration<double> interval, QELDispatchTimer::Block tick)>;
  using StatusObserver = std::function<void(std::int64_t oldStatus, std::int64_t newStatus)>;
  using ResponseObserver = std::function<void(const std::optional<ApprovalRequestResponse>& old,
                                              const std::optional<ApprovalRequestResponse>& now)>;

  struct Options {
    std::shared_ptr<const ApprovalsWebClient> client;  // default: a new one
    TimerFactory timers;                               // default: on the global queue
    // "approvalPollInterval" and "activeApprovalCheckInterval".
    std::chrono::duration<double> pollInterval{15};
    std::chrono::duration<double> activeApprovalInterval{60};
    // Unanswered polls of a server approval before it is denied ("approvalPollLimit", counted
    // in seconds' place: a number of polls).
    int pollLimit = 40;

    static Options fromSettings();
  };

  // Starts polling at once.
  static std::shared_ptr<QELEventRequest> initWithStoredEvent(
      QELStoredEvent event, Options options = Options::fromSettings());
  ~QELEventRequest();
  QELEventRequest(const QELEventRequest&) = delete;
  QELEventRequest& operator=(const QELEventRequest&) = delete;

  const QELStoredEvent& storedEvent() const { return event_; }
  std::int64_t status() const;
  void setStatus(std::int64_t status);
  std::optional<std::string> requestId() const;
  void setRequestId(std::optional<std::string> id);
  int timeoutsSoFar() const;
  void setTimeoutsSoFar(int count);
  std::optional<ApprovalRequestResponse::Time> expiryTime() const;
  void setExpiryTime(std::optional<ApprovalRequestResponse::Time> time);
  std::optional<ApprovalRequestResponse> mostRecentResponse() const;
  void setMostRecentResponse(std::optional<ApprovalRequestResponse> response);
  std::shared_ptr<QELDispatchTimer> dispatchTimer() const;
  std::shared_ptr<QELDispatchTimer> activeApprovalDispatchTimer() const;

  // Returns a key for removing the observer.
  std::size_t addStatusObserver(StatusObserver observer);
  void removeStatusObserver(std::size_t key);
  // Told of every new most recent response, on the thread that set it.
  std::size_t addResponseObserver(ResponseObserver observer);

  // One poll of the server.
  void updateStatus();
  void processApprovalStatus(const ApprovalRequestResponse& response);
  void startActiveApprovalTimer();
  void cancelActiveApprovalTimer();

  std::string description() const;

  struct Private {};
  QELEventRequest(Private, QELStoredEvent event, Options options);

 private:
  void pollingTick(QELDispatchTimer& timer);
  void activeApprovalTick(QELDispatchTimer& timer);
  std::string index() const;

  const QELStoredEvent event_;
  Options options_;
  platform::Logger log_;
  mutable std::mutex mutex_;
  std::int64_t status_ = created;
  std::optional<std::string> requestId_;
  int timeoutsSoFar_ = 0;
  std::optional<ApprovalRequestResponse::Time> expiryTime_;
  std::optional<ApprovalRequestResponse> mostRecentResponse_;
  std::shared_ptr<QELDispatchTimer> dispatchTimer_;
  std::shared_ptr<QELDispatchTimer> activeApprovalDispatchTimer_;
  std::mutex observersMutex_;
  std::map<std::size_t, StatusObserver> observers_;
  std::map<std::size_t, ResponseObserver> responseObservers_;
  std::size_t nextObserver_ = 0;
};

}  // namespace qel
