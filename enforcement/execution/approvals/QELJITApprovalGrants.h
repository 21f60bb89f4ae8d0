#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "enforcement/execution/approvals/ApprovalsWebClient.h"
#include "enforcement/execution/approvals/QELSentEvents.h"
#include "enforcement/policy/actions/DisplayAdvancedMessageContract.h"
#include "enforcement/policy/config/PolicySnapshot.h"
#include "enforcement/policy/records/QELStoredEvent.h"
#include "platform/log/Logger.h"

namespace qel {

// Administrator rights through the just-in-time request stand only on an approval this service
// found and used up itself. The user application runs as its user, who controls that process,
// so its word that the request was approved grants nothing: the request is looked up on the
// server as the caller's own (the request policy and its action from the core client service,
// the caller's SID and executable, never another user's), consumed before any right is given,
// and the rights last at most until the server's expiry of that approval. An offline approval
// stands only where this service checked the response code for the caller's own request.
class QELJITApprovalGrants {
 public:
  using Clock = std::chrono::system_clock;

  // The request action whose ItemId lets the just-in-time request fall back to an offline
  // approval (compared ignoring case).
  static constexpr std::string_view kOfflineFallbackItemId = "90dededc-3132-4c4d-b876-a0aa743f26e6";
  static bool allowsOfflineFallback(const DisplayAdvancedMessageContract& action);

  // Who asked, as the control connection saw it.
  struct Caller {
    uid_t uid = 0;
    std::string executable;
  };

  struct Dependencies {
    // The configuration with the just-in-time request loaded from the core client service;
    // the shared configuration, loaded at each call, when empty.
    std::function<std::shared_ptr<const PolicySnapshot>()> requestPolicy;
    // The SID of a user id; the system-wide rule when empty.
    std::function<std::optional<std::string>(uid_t)> sidForUid;
    // The server's base URL ending in "/Agent/v1/"; the registered web client's when empty.
    std::function<std::optional<std::string>()> baseUrl;
    std::function<Clock::time_point()> now;
    // The expected offline response codes; the core client service's when empty.
    QELSentEvents::ExpectedCodeSource expectedCode;
  };

  explicit QELJITApprovalGrants(Dependencies dependencies = {});
  QELJITApprovalGrants(const QELJITApprovalGrants&) = delete;
  QELJITApprovalGrants& operator=(const QELJITApprovalGrants&) = delete;

  // The seconds of rights the caller's approved request allows: the requested ones, cut at the
  // server's expiry of the approval (now plus the one-time duration for an approval without
  // one, and for an offline approval). Nothing when no approved request of the caller could be
  // used up here ("not granted"). The grant becomes the active one. Makes up to two blocking
  // server calls with no lock held.
  std::optional<std::uint64_t> grant(const Caller& caller, std::uint64_t requested,
                                     const ApprovalsWebClient& client);
  // A new remaining time for the active grant: the requested seconds, cut at the approval's
  // expiry as the server tells it now (the last one known when it cannot answer). Nothing when
  // there is no active grant or it belongs to another user (root may re-time any).
  std::optional<std::uint64_t> retime(uid_t callerUid, std::uint64_t requested,
                                      const ApprovalsWebClient& client);
  // The active grant ended.
  void end();
  // The configuration the request is looked up with (see Dependencies::requestPolicy).
  std::shared_ptr<const PolicySnapshot> requestPolicy() const {
    return dependencies_.requestPolicy();
  }
  // The response code the caller typed for its own just-in-time request's window `idx`.
  QELSentEvents::Verification verifyOfflineCode(const Caller& caller, std::uint32_t idx,
                                                const std::string& challenge,
                                                const std::string& code);

 private:
  struct Request {
    QELStoredEvent event;
    std::chrono::seconds oneTimeDuration;
  };
  struct Active {
    uid_t uid = 0;
    QELStoredEvent event;
    std::optional<std::string> approvalRequestId;
    Clock::time_point expiry;
  };

  // The caller's request as the server knows it; nothing (logged) without a request policy
  // whose action asks for an approval, or without the caller's SID.
  std::optional<Request> requestFor(const Caller& caller) const;
  std::uint64_t secondsUntil(Clock::time_point expiry, std::uint64_t requested) const;

  Dependencies dependencies_;
  platform::Logger log_;
  QELSentEvents offline_;
  std::mutex mutex_;
  // The window each caller last verified an offline code for.
  std::map<uid_t, std::uint32_t> offlineWindows_;
  std::optional<Active> active_;
};

}  // namespace qel
