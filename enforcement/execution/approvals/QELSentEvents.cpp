/*
 * Keeps the latest sent events and decides whether an answer to one may grant. record adds an
 * event and verifyOfflineCode can mark it verified; confirmGrant or takeOfflineVerified later uses
 * the mark and removes the record, and confirmGrant otherwise turns to the server. mutex_ guards
 * records_ and usedChallenges_ and is free during server calls and the wait for an expected code,
 * so a record is looked up again after such a wait. find and forget take no lock themselves: their
 * callers must hold mutex_.
 */
#include "enforcement/execution/approvals/QELSentEvents.h"

#include <algorithm>

#include "enforcement/execution/approvals/QELOfflineApprovalManager.h"
#include "enforcement/policy/log/QelLogCategories.h"

namespace qel {
namespace {

bool asksForApproval(const QELStoredEvent& event) {
  return event.approvalTypeId && !event.approvalTypeId->empty();
}

}  // namespace

QELSentEvents::QELSentEvents(ExpectedCodeSource expectedCode)
    : expectedCode_(std::move(expectedCode)), log_(qelLogger(LogCategory::execController)) {
  if (expectedCode_) return;
  // Not registered: it only asks the core client service, as this process (root) may.
  auto asker = std::make_shared<QELOfflineApprovalManager>();
  expectedCode_ = [asker](const std::string& challenge) {
    return asker->expectedVerifyCode(challenge);
  };
}

QELSentEvents::Record* QELSentEvents::find(std::uint32_t idx) {
  const auto found = std::find_if(records_.begin(), records_.end(),
                                  [idx](const Record& record) { return record.event.idx == idx; });
  return found == records_.end() ? nullptr : &*found;
}

const QELSentEvents::Record* QELSentEvents::find(std::uint32_t idx) const {
  return const_cast<QELSentEvents*>(this)->find(idx);
}

// Pointers and iterators into records_ are no longer valid after this, so callers copy what they
// need first.
void QELSentEvents::forget(std::uint32_t idx) {
  std::erase_if(records_, [idx](const Record& record) { return record.event.idx == idx; });
}

void QELSentEvents::record(const QELStoredEvent& event, std::optional<uid_t> recipient) {
  if (!event.idx) return;
  std::lock_guard lock(mutex_);
  Record fresh{event, recipient};
  // The failure count and the verified mark carry over, so sending an event again neither unlocks
  // it nor loses a passed check. The recipient is the new one.
  if (auto* earlier = find(*event.idx)) {
    fresh.failures = earlier->failures;
    fresh.offlineVerified = earlier->offlineVerified;
    forget(*event.idx);
  }
  // A replaced record moves to the back and counts as the newest; the 257th record pushes out the
  // front one.
  records_.push_back(std::move(fresh));
  while (records_.size() > kCapacity) records_.pop_front();
}

std::optional<QELStoredEvent> QELSentEvents::withIndex(std::uint32_t idx) const {
  std::lock_guard lock(mutex_);
  const auto* record = find(idx);
  return record ? std::optional(record->event) : std::nullopt;
}

std::optional<QELStoredEvent> QELSentEvents::sentTo(std::uint32_t idx, uid_t caller) const {
  std::lock_guard lock(mutex_);
  const auto* record = find(idx);
  // A record without a recipient equals no uid, so only root's calls find it.
  if (!record || (caller != 0 && record->recipient != caller)) return std::nullopt;
  return record->event;
}

template <typename Match>
std::optional<QELStoredEvent> QELSentEvents::latest(Match&& match) const {
  std::lock_guard lock(mutex_);
  const auto found = std::find_if(records_.rbegin(), records_.rend(),
                                  [&](const Record& record) { return match(record.event); });
  return found == records_.rend() ? std::nullopt : std::optional(found->event);
}

std::optional<QELStoredEvent> QELSentEvents::latestForPid(std::int64_t pid) const {
  return latest([pid](const QELStoredEvent& event) { return event.pid == pid; });
}

std::optional<QELStoredEvent> QELSentEvents::latestForPath(const std::string& path) const {
  return latest([&path](const QELStoredEvent& event) { return event.filePath == path; });
}

bool QELSentEvents::confirmGrant(const QELStoredEvent& sent, const ApprovalsWebClient& client) {
  if (!asksForApproval(sent)) return true;
  const auto path = sent.filePath.value_or("");
  const auto idx = sent.idx.value_or(0);
  {
    std::lock_guard lock(mutex_);
    const auto* record = find(idx);
    // The record is missing once it was used up or pushed out by newer ones, so a repeated answer
    // grants nothing.
    if (!record) {
      log_.error("Refusing the grant for '{}': event {} is no longer awaiting an answer.", path,
                 idx);
      return false;
    }
    if (record->offlineVerified) {
      log_.info("Granting '{}': its offline approval was verified here.", path);
      // Checked and removed under one lock, so two answers cannot both use the same offline
      // approval.
      forget(idx);
      return true;
    }
  }
  // Blocking server calls: no lock is held.
  const auto answer = client.isAlreadyApproved(sent);
  if (const auto& error = answer.errorMessage()) {
    log_.error("Refusing the grant for '{}': its approval could not be confirmed - {}", path,
               *error);
    return false;
  }
  if (answer.approvalStatus() != ApprovalRequestResponse::kApproved) {
    log_.error("Refusing the grant for '{}': the server has not approved it (status {}).", path,
               answer.approvalStatus());
    return false;
  }
  const auto id = answer.approvalRequestId().value_or("");
  if (!client.consumeApproval(id, sent)) {
    log_.error("Refusing the grant for '{}': the approval '{}' could not be consumed.", path, id);
    return false;
  }
  log_.info("Granting '{}': its approval '{}' was consumed.", path, id);
  std::lock_guard lock(mutex_);
  // Reached only after the approval was consumed; a refusal by the server leaves the record in
  // place, so the answer can be tried again.
  forget(idx);
  return true;
}

bool QELSentEvents::takeOfflineVerified(std::uint32_t idx) {
  std::lock_guard lock(mutex_);
  const auto* record = find(idx);
  if (!record || !record->offlineVerified) return false;
  forget(idx);
  return true;
}

bool QELSentEvents::takeOfflineVerified(const QELStoredEvent& event) {
  // This call locks mutex_ itself, so it must come before the lock below.
  if (event.idx && takeOfflineVerified(*event.idx)) return true;
  // Two events without a path would compare equal below, so one without a path is refused here.
  if (!event.filePath || !asksForApproval(event)) return false;
  std::lock_guard lock(mutex_);
  const auto found = std::find_if(records_.rbegin(), records_.rend(), [&](const Record& record) {
    return record.offlineVerified && record.event.filePath == event.filePath &&
           record.event.approvalTypeId == event.approvalTypeId;
  });
  if (found == records_.rend()) return false;
  forget(*found->event.idx);
  return true;
}

QELSentEvents::Verification QELSentEvents::verifyOfflineCode(std::uint32_t idx,
                                                             const std::string& challenge,
                                                             const std::string& code) {
  // Lets one attempt finish and be counted before the next reads the failure count. Taken before
  // mutex_, which stays free for the other methods while the code is fetched.
  std::lock_guard serial(verifyMutex_);
  {
    std::lock_guard lock(mutex_);
    const auto* record = find(idx);
    // Refusals in this block do not count as wrong codes.
    if (!record || challenge.empty() || usedChallenges_.contains(challenge))
      return {-1, std::string(kNoApproval)};
    if (!record->event.isOfflineApprovalFallbackAllowed() || !asksForApproval(record->event))
      return {-1, std::string(kNoFallback)};
    if (record->failures > kAllowedFailures) {
      log_.error("{}", kTooManyAttempts);
      return {-1, std::string(kTooManyAttempts)};
    }
  }
  const bool verified = QELOfflineApprovalManager::codesMatch(code, expectedCode_(challenge));
  std::lock_guard lock(mutex_);
  // Looked up afresh: the record may have been used or pushed out during the wait.
  auto* record = find(idx);
  if (!record) return {-1, std::string(kNoApproval)};
  if (verified) {
    log_.info("Offline approval verified for event {}.", idx);
    record->offlineVerified = true;
    // The challenge is refused for every record from now on, this one included.
    usedChallenges_.insert(challenge);
    return {ApprovalRequestResponse::kApproved, std::nullopt};
  }
  log_.error("Offline verify code did not work for event {}.", idx);
  // Wrong codes one to four return 1; the fifth makes failures 5, above 4, and returns -1. An
  // expected code that never came counts as a wrong one too.
  if (++record->failures > kAllowedFailures) {
    log_.error("{}", kTooManyAttempts);
    return {-1, std::string(kTooManyAttempts)};
  }
  return {1, std::string(kInvalidCode)};
}

}  // namespace qel
