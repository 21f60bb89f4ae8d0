/*
 * Decides whether a caller gets just-in-time administrator rights and for how many seconds. grant
 * and verifyOfflineCode both rebuild the request from the policy snapshot and the caller's uid and
 * executable. A right offline code marks the request's record in offline_ and notes its window in
 * offlineWindows_; a later grant uses up that mark, or else has the server confirm and consume an
 * approval. The result becomes active_, which retime reads and end clears. mutex_ guards
 * offlineWindows_ and active_ and is released before calls to the server.
 */
#include "enforcement/execution/approvals/QELJITApprovalGrants.h"

#include <algorithm>
#include <cctype>

#include "enforcement/execution/web/IWebClient.h"
#include "enforcement/policy/config/QELCurrentConfig.h"
#include "enforcement/policy/log/QelLogCategories.h"
#include "enforcement/policy/records/QELUserInfo.h"
#include "enforcement/policy/services/ServiceContainer.h"

namespace qel {

bool QELJITApprovalGrants::allowsOfflineFallback(const DisplayAdvancedMessageContract& action) {
  std::string itemId = action.ItemId;
  std::transform(itemId.begin(), itemId.end(), itemId.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Only the action's id is lowered, so the constant itself must stay lower-case; one capital in
  // it would make this false for every action.
  return itemId == kOfflineFallbackItemId;
}

// offline_ is built from dependencies_, not from the parameter, which has been moved from by then.
// This relies on dependencies_ being declared before offline_ in the class.
QELJITApprovalGrants::QELJITApprovalGrants(Dependencies dependencies)
    : dependencies_(std::move(dependencies)),
      log_(qelLogger(LogCategory::execController)),
      offline_(dependencies_.expectedCode) {
  // Filling the empty sources here lets the other methods call them without a check. expectedCode
  // gets no default because QELSentEvents supplies its own.
  if (!dependencies_.requestPolicy)
    dependencies_.requestPolicy = [] {
      auto& config = QELCurrentConfig::sharedConfig();
      config.loadJITAdminPolicyInfo();
      return config.snapshot();
    };
  if (!dependencies_.sidForUid)
    dependencies_.sidForUid = [](uid_t uid) { return QELUserInfo::getSidForUid(uid); };
  if (!dependencies_.baseUrl)
    dependencies_.baseUrl = []() -> std::optional<std::string> {
      const auto web = ServiceContainer::getService<IWebClient>();
      return web ? web->baseUrl() : std::nullopt;
    };
  if (!dependencies_.now) dependencies_.now = [] { return Clock::now(); };
}

std::optional<QELJITApprovalGrants::Request> QELJITApprovalGrants::requestFor(
    const Caller& caller) const {
  const auto snapshot = dependencies_.requestPolicy();
  const auto policyId = snapshot ? snapshot->jitAdminRequestPolicyId() : std::nullopt;
  const auto action = snapshot ? snapshot->jitAdminRequestAction() : nullptr;
  if (!policyId || !action || !action->approvalTypeId || action->approvalTypeId->empty()) {
    log_.error("No JIT Admin Privileges request policy asks for an approval.");
    return std::nullopt;
  }
  auto sid = dependencies_.sidForUid(caller.uid);
  if (!sid) {
    log_.error("No SID for user id {}: its JIT Admin Privileges request cannot be found.",
               caller.uid);
    return std::nullopt;
  }
  // A negative duration becomes 0, so an approval that carries no expiry of its own runs out at
  // once: -5 in the policy gives now + 0 s, and secondsUntil returns 0.
  Request request{{}, std::chrono::seconds(std::max<std::int64_t>(
                          0, snapshot->values.jitAdminPrivilegesOneTimeApprovalDurationSeconds))};
  auto& event = request.event;
  event.operation = EventOperation::jitElevatedAccess;
  event.approvalTypeId = action->approvalTypeId;
  event.policyId = policyId->uuidString();
  event.agentId = snapshot->values.machineId;
  event.executingUserSID = std::move(sid);
  event.executingUser = QELUserInfo::getUserNameForUid(caller.uid);
  event.filePath = caller.executable;
  event.baseUrl = dependencies_.baseUrl();
  event.offlineApprovalFallbackAllowed = allowsOfflineFallback(*action);
  return request;
}

std::uint64_t QELJITApprovalGrants::secondsUntil(Clock::time_point expiry,
                                                 std::uint64_t requested) const {
  const auto left =
      std::chrono::duration_cast<std::chrono::seconds>(expiry - dependencies_.now()).count();
  // Tested before the cast: -1 as an unsigned number would be huge, and std::min would then hand
  // out the full requested time. The cast to seconds drops fractions, so 90.5 s left and 300
  // requested give 90, and 0.9 s left gives 0.
  if (left <= 0) return 0;
  return std::min<std::uint64_t>(requested, static_cast<std::uint64_t>(left));
}

std::optional<std::uint64_t> QELJITApprovalGrants::grant(const Caller& caller,
                                                         std::uint64_t requested,
                                                         const ApprovalsWebClient& client) {
  auto request = requestFor(caller);
  if (!request) return std::nullopt;
  const auto& event = request->event;
  const auto who = event.executingUser.value_or(std::to_string(caller.uid));
  std::optional<std::uint32_t> window;
  {
    std::lock_guard lock(mutex_);
    if (const auto found = offlineWindows_.find(caller.uid); found != offlineWindows_.end())
      window = found->second;
  }
  // Starts with no request id and an epoch expiry: both branches below must set the expiry, and
  // only the server branch may set the id, which retime needs to ask the server again.
  Active granted{caller.uid, event, std::nullopt, {}};
  // takeOfflineVerified is true once per verified record, so a second grant on the same code falls
  // through to the server.
  if (window && offline_.takeOfflineVerified(*window)) {
    {
      std::lock_guard lock(mutex_);
      offlineWindows_.erase(caller.uid);
    }
    // The time runs from this grant, not from the moment the code was verified.
    granted.expiry = dependencies_.now() + request->oneTimeDuration;
    log_.info("JIT Admin Privileges of '{}': the offline approval was verified here.", who);
  } else {
    // Blocking server calls: no lock is held.
    const auto answer = client.isAlreadyApproved(event);
    if (const auto& error = answer.errorMessage()) {
      log_.error("Refusing JIT Admin Privileges to '{}': the approval could not be confirmed - {}",
                 who, *error);
      return std::nullopt;
    }
    if (answer.approvalStatus() != ApprovalRequestResponse::kApproved) {
      log_.error("Refusing JIT Admin Privileges to '{}': the server has not approved the request "
                 "(status {}).",
                 who, answer.approvalStatus());
      return std::nullopt;
    }
    granted.expiry = answer.expiryTime().value_or(dependencies_.now() + request->oneTimeDuration);
    // An expired approval is not used up.
    if (secondsUntil(granted.expiry, requested) == 0) {
      log_.error("Refusing JIT Admin Privileges to '{}': the approval has expired.", who);
      return std::nullopt;
    }
    granted.approvalRequestId = answer.approvalRequestId();
    const auto id = granted.approvalRequestId.value_or("");
    if (!client.consumeApproval(id, event)) {
      log_.error("Refusing JIT Admin Privileges to '{}': the approval '{}' could not be consumed.",
                 who, id);
      return std::nullopt;
    }
    log_.info("JIT Admin Privileges of '{}': the approval '{}' was consumed.", who, id);
  }
  // Measured again, since the consume call took time: with 2 s left before a 3 s call the result
  // is 0 and nothing is granted.
  const auto seconds = secondsUntil(granted.expiry, requested);
  if (seconds == 0) return std::nullopt;
  std::lock_guard lock(mutex_);
  // One grant is active at a time; this replaces an earlier one, another user's included.
  active_ = std::move(granted);
  return seconds;
}

std::optional<std::uint64_t> QELJITApprovalGrants::retime(uid_t callerUid,
                                                          std::uint64_t requested,
                                                          const ApprovalsWebClient& client) {
  std::optional<Active> active;
  {
    std::lock_guard lock(mutex_);
    active = active_;
  }
  if (!active) {
    log_.error("No active JIT Admin Privileges approval to re-time.");
    return std::nullopt;
  }
  if (callerUid != 0 && callerUid != active->uid) {
    log_.error("Refused to re-time the JIT Admin Privileges of user id {} for user id {}.",
               active->uid, callerUid);
    return std::nullopt;
  }
  // The administrator may have moved the expiry: the server's word decides how far the rights
  // may reach, the caller's only how much of that it takes.
  auto expiry = active->expiry;
  // An offline grant has no request id, so its expiry stays as grant set it.
  if (active->approvalRequestId) {
    const auto read = client.isApproved(*active->approvalRequestId, active->event, false);
    if (read && !read->errorMessage() &&
        read->approvalStatus() == ApprovalRequestResponse::kApproved && read->expiryTime())
      expiry = *read->expiryTime();
    else
      log_.info("The expiry of approval '{}' could not be read again; keeping the one known.",
                *active->approvalRequestId);
  }
  {
    std::lock_guard lock(mutex_);
    // The grant may have ended or been replaced during the server call; the new expiry is stored
    // only if the same approval and user are still active.
    if (active_ && active_->approvalRequestId == active->approvalRequestId &&
        active_->uid == active->uid)
      active_->expiry = expiry;
  }
  // An approval past its expiry gives 0 here, not the empty result that grant returns.
  return secondsUntil(expiry, requested);
}

void QELJITApprovalGrants::end() {
  std::lock_guard lock(mutex_);
  active_.reset();
}

QELSentEvents::Verification QELJITApprovalGrants::verifyOfflineCode(const Caller& caller,
                                                                    std::uint32_t idx,
                                                                    const std::string& challenge,
                                                                    const std::string& code) {
  auto request = requestFor(caller);
  if (!request) return {-1, std::string(QELSentEvents::kNoApproval)};
  // The window's number is the caller's; what it stands for is this service's own record of
  // the caller's request, and a number another caller's record holds is refused.
  if (const auto earlier = offline_.withIndex(idx);
      earlier && (earlier->executingUserSID != request->event.executingUserSID ||
                  earlier->filePath != request->event.filePath))
    return {-1, std::string(QELSentEvents::kNoApproval)};
  // The number must be set first, as record drops an event without one, and the record must exist
  // before the code is checked. Recording again for each attempt keeps the earlier failure count,
  // so retyping does not unlock a window.
  request->event.idx = idx;
  offline_.record(request->event);
  auto verification = offline_.verifyOfflineCode(idx, challenge, code);
  if (verification.status == ApprovalRequestResponse::kApproved) {
    std::lock_guard lock(mutex_);
    // grant looks here for the window to use up; a later verified window of the same user replaces
    // this one.
    offlineWindows_[caller.uid] = idx;
  }
  return verification;
}

}  // namespace qel
