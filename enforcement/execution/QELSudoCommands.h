#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "enforcement/execution/approvals/QELEventRequest.h"
#include "enforcement/policy/records/DecisionMessage.h"
#include "enforcement/policy/records/QELStoredEvent.h"
#include "platform/log/Logger.h"

namespace platform {
class XpcConnection;
}

namespace qel {

class QELExecutionController;

// The execution controller's side of the sudo plug-in's conversation. The plug-in asks whether
// a command may run (evaluate), then, for a command that waits for the user, waits for the
// answer of the user's window or of a server approval, or cancels that wait. A command allowed
// to run as root after the user's answer is remembered under sudo's reserved pid until sudo
// launches it; that launch is answered here without evaluating policies again.
//
// A wait keeps its reply with its table entry and holds no thread: whoever ends the wait (the
// user's answer, a cancellation, the approval request's final status) sends the reply. A wait
// and its entry are dropped when the connection the wait came on ends. One lock guards the
// three tables; no reply, server call or outside call is made while it is held.
class QELSudoCommands {
 public:
  // The answers of this conversation besides the stored event's responses.
  static constexpr std::int64_t kError = -1;
  static constexpr std::int64_t kCancelled = -2;
  static constexpr std::int64_t kWaitForUser = EventResponse::kernelStillEvaluating;
  static constexpr std::int64_t kRunAsUser = EventResponse::installNotElevated;
  static constexpr std::int64_t kDeferToSudo = EventResponse::noPolicies;
  static constexpr std::int64_t kDenied = EventResponse::denied;
  static constexpr std::int64_t kRunAsRoot = EventResponse::commandLineElevated;

  using EvaluateReply = std::function<void(std::int64_t, std::optional<QELStoredEvent>)>;
  using AwaitReply = std::function<void(std::optional<std::int64_t>)>;
  using ApprovalReply = std::function<void(std::int64_t)>;

  explicit QELSudoCommands(QELExecutionController& controller);
  ~QELSudoCommands();
  QELSudoCommands(const QELSudoCommands&) = delete;
  QELSudoCommands& operator=(const QELSudoCommands&) = delete;

  // Replies once, before it returns. A buffer whose pid is not the calling process's pid plus
  // the reserved sudo offset is answered -1.
  void evaluateSudoCommand(const DecisionMessage& message, EvaluateReply reply);
  // Replies the user's answer once it is known (at once when it already is, nothing when the
  // pid waits for nothing).
  void awaitSudoCommandAdvancedMessageApproval(const QELStoredEvent& event, AwaitReply reply);
  // Makes the server request before it returns; replies -1 at once when that fails, otherwise
  // when the request reaches a final status.
  void evaluateSudoCommandApproval(const QELStoredEvent& event, ApprovalReply reply);
  void cancelSudoCommandApproval(QELStoredEvent event);
  // The user's answer (512, 32 or -2) in the event's response.
  void completeSudoCommandApproval(QELStoredEvent event);

  // Yes when the launch's parent is a sudo with an approved command: the launch has then been
  // answered (allowed when it is that command, denied otherwise). One atomic read when no
  // command is approved.
  bool checkForApprovedSudoCommandMatchingMessage(const DecisionMessage& message);
  // The launch is the approved command, or a valid shell told to run exactly that command: its
  // last argument is the approved path, only options come between, and no argument holds a
  // command separator or substitution (";", "&", "|", "$(", a backquote, a line break).
  bool messageMatchesPathOfPendingEvent(const DecisionMessage& message,
                                        const QELStoredEvent& event) const;

  // A process ended: when it was a sudo with an approved command it never launched, that
  // approval ends with it, so that a later process with the same pid finds none.
  void sudoProcessExited(std::int32_t pid);

  // The online approval requests' settings; tests shorten them before the first request.
  void setRequestOptions(QELEventRequest::Options options);

  struct Counts {
    std::size_t requests = 0;       // sudo pids waiting for the user, or answered unread
    std::size_t waits = 0;          // replies kept for the user's answer
    std::size_t eventRequests = 0;  // online approvals in progress
    std::size_t commands = 0;       // approved commands not yet launched
  };
  Counts counts() const;

 private:
  struct Waiter {
    std::uint64_t id = 0;
    AwaitReply reply;
    std::weak_ptr<platform::XpcConnection> connection;
    std::optional<std::uint64_t> closeObserver;
  };
  struct PendingRequest {
    std::int64_t value = kWaitForUser;
    std::vector<Waiter> waiters;
  };
  struct OnlineApproval {
    std::shared_ptr<QELEventRequest> request;
    std::size_t statusObserver = 0;
    QELStoredEvent event;
    ApprovalReply reply;
    std::weak_ptr<platform::XpcConnection> connection;
    std::optional<std::uint64_t> closeObserver;
  };

  bool callerMatches(std::int64_t pid, const char* operation) const;
  void statusChanged(std::uint32_t idx, std::int64_t oldStatus, std::int64_t newStatus);
  std::int64_t answerForFinalStatus(const OnlineApproval& approval, std::int64_t status);
  void dropWait(std::int64_t pid, std::uint64_t waiterId);
  void dropOnlineApproval(std::uint32_t idx, const std::shared_ptr<QELEventRequest>& request);
  static void forget(const std::weak_ptr<platform::XpcConnection>& connection,
                     const std::optional<std::uint64_t>& closeObserver);
  QELEventRequest::Options requestOptions();

  QELExecutionController& controller_;
  platform::Logger log_;

  mutable std::mutex mutex_;
  std::map<std::int64_t, PendingRequest> pendingSudoPluginRequests_;
  std::map<std::uint32_t, OnlineApproval> pendingSudoPluginEventRequests_;
  std::map<std::int64_t, QELStoredEvent> pendingSudoCommands_;
  std::atomic<std::size_t> approvedCommands_{0};
  std::uint64_t nextWaiter_ = 1;
  std::optional<QELEventRequest::Options> requestOptions_;
  // What the connections' and requests' observers reach this object through: they may run
  // after it is gone, and then do nothing.
  struct Alive {
    std::mutex mutex;
    QELSudoCommands* self = nullptr;
  };
  template <typename Step>
  static void ifAlive(const std::weak_ptr<Alive>& alive, Step&& step);
  std::shared_ptr<Alive> alive_;
};

}  // namespace qel
