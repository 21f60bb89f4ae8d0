#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "enforcement/execution/approvals/ApprovalsWebClient.h"
#include "enforcement/policy/records/QELStoredEvent.h"
#include "platform/log/Logger.h"

namespace qel {

// The events this service sent to the user application and may still get an answer for, each
// kept as it left. The user application runs as its user, who controls that process, so an
// answer is read as "the user's answer to this record" and nothing more: approval type, policy,
// offline fallback, path and pid come from the record, never from the answer.
//
// A record that asked for no approval (a warning's continue, a justification) grants on the
// user's word. One that asked for an approval grants only once this service confirmed it:
// its own offline check passed for that record, or the server approval behind it is approved
// and consumed now; either way the record is used up, so one approval grants once. The
// table keeps the latest kCapacity events; older ones are forgotten, and an answer for them
// grants nothing.
//
// Offline checks: the expected response code for a challenge comes from the core client
// service and never leaves this process. Each record allows five wrong codes, then stays
// locked; a challenge whose code verified once is refused afterwards. Codes are compared
// ignoring case, in constant time, and never logged.
class QELSentEvents {
 public:
  static constexpr std::size_t kCapacity = 256;
  static constexpr int kAllowedFailures = 4;
  static constexpr std::string_view kNoApproval = "Offline approval does not exist.";
  static constexpr std::string_view kNoFallback =
      "Offline approval is not allowed for this request.";
  static constexpr std::string_view kTooManyAttempts =
      "Too many attempts to verify offline approval.";
  static constexpr std::string_view kInvalidCode = "Verification code was invalid.";

  // The expected response code for a challenge; nothing when none can be had.
  using ExpectedCodeSource = std::function<std::optional<std::string>(const std::string&)>;

  // Without a source, the core client service is asked ("offlineApprovalCodeTimeout").
  explicit QELSentEvents(ExpectedCodeSource expectedCode = {});
  QELSentEvents(const QELSentEvents&) = delete;
  QELSentEvents& operator=(const QELSentEvents&) = delete;

  // Keeps the event as sent (an event without idx is not kept) to the application of the
  // recipient's user; the same idx replaces the earlier record, keeping its offline state.
  void record(const QELStoredEvent& event, std::optional<uid_t> recipient = std::nullopt);
  std::optional<QELStoredEvent> withIndex(std::uint32_t idx) const;
  // The record when it was sent to the caller's own application; root's calls find any.
  std::optional<QELStoredEvent> sentTo(std::uint32_t idx, uid_t caller) const;
  // The latest record of the pid, or of the path.
  std::optional<QELStoredEvent> latestForPid(std::int64_t pid) const;
  std::optional<QELStoredEvent> latestForPath(const std::string& path) const;

  // Whether the answer for the sent event may grant (see the class comment). Makes up to two
  // blocking server calls, with no lock held.
  bool confirmGrant(const QELStoredEvent& sent, const ApprovalsWebClient& client);
  // Uses up the record when its offline approval was verified here: true once, and the record
  // is gone afterwards.
  bool takeOfflineVerified(std::uint32_t idx);
  // The same for the event: its own record, else the latest verified record of the same path
  // and approval type (an installer's completion comes with the install request's number, not
  // its window's).
  bool takeOfflineVerified(const QELStoredEvent& event);

  // The user's response code for the record's offline approval: status 2 verified, 1 a wrong
  // code (with "Verification code was invalid."), -1 refused (with the reason). Verifications
  // are serialised, the wait for the expected code included.
  struct Verification {
    std::int64_t status = -1;
    std::optional<std::string> message;
  };
  Verification verifyOfflineCode(std::uint32_t idx, const std::string& challenge,
                                 const std::string& code);

 private:
  struct Record {
    QELStoredEvent event;
    std::optional<uid_t> recipient;
    int failures = 0;
    bool offlineVerified = false;
  };

  Record* find(std::uint32_t idx);
  const Record* find(std::uint32_t idx) const;
  template <typename Match>
  std::optional<QELStoredEvent> latest(Match&& match) const;
  void forget(std::uint32_t idx);

  ExpectedCodeSource expectedCode_;
  platform::Logger log_;
  mutable std::mutex mutex_;
  std::deque<Record> records_;
  std::set<std::string> usedChallenges_;
  std::mutex verifyMutex_;
};

}  // namespace qel
