/*
 * Holds offline approvals by request id and settles each by comparing a typed code with the
 * expected one. addApproval stores an approval; verifyApproval looks it up, asks
 * expectedVerifyCode with the approval's pin code, then either returns it approved and forgets it,
 * or counts the failure in the kept entry's metadata. mutex_ guards the map, and the failure count
 * kept inside it, for the length of a whole verification.
 */
#include "enforcement/execution/approvals/QELOfflineApprovalManager.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "base/config/xpc/ClientXPCProtocol.h"
#include "enforcement/execution/approvals/ApprovalMetadata.h"
#include "enforcement/execution/approvals/ApprovalsWebClient.h"
#include "enforcement/policy/config/QELClientServiceQuestion.h"
#include "enforcement/policy/log/LogMessage.h"
#include "enforcement/policy/log/QelLogCategories.h"
#include "enforcement/policy/services/ServiceContainer.h"

namespace qel {
namespace {

constexpr std::string_view kTooManyAttempts = "Too many attempts to verify offline approval.";
constexpr std::string_view kInvalidCode = "Verification code was invalid.";
// Stored as the failure count once the approval is locked.
constexpr int kLocked = QELOfflineApprovalManager::kAllowedFailures + 1;

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// A missing or non-integer count reads as 0. The count lives in the approval's own metadata, so
// addApproval under the same id replaces it along with the approval.
int failuresOf(const ApprovalRequestResponse& approval) {
  const auto found = approval.metadata().find(QELOfflineApprovalRequestKeyVerifyAttempts);
  if (found == approval.metadata().end() || !found->second.is_number_integer()) return 0;
  return found->second.get<int>();
}

}  // namespace

// Upper-cased, without returning early at the first differing character.
bool QELOfflineApprovalManager::codesMatch(const std::string& entered,
                                           const std::optional<std::string>& expected) {
  // Without this an empty entry would match an empty expected code.
  if (!expected || expected->empty()) return false;
  const auto a = upper(entered);
  const auto b = upper(*expected);
  // CRYPTO_memcmp reads the same number of bytes from both, so the sizes must be found equal
  // first; 'ab12' matches 'AB12', 'ab1' does not.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

QELOfflineApprovalManager::QELOfflineApprovalManager(
    ExpectedCodeSource source, std::optional<std::chrono::milliseconds> timeout)
    : source_(std::move(source)),
      clientServiceTimeout_(
          timeout.value_or(ApprovalsWebClient::Settings::fromSettings().clientServiceTimeout)),
      log_(qelLogger(LogCategory::approvalsWebClient)) {}

void QELOfflineApprovalManager::registerShared(std::shared_ptr<QELOfflineApprovalManager> manager) {
  ServiceContainer::registerService<QELOfflineApprovalManager>(std::move(manager));
}

// Optional: the enforcement service registers none (the user application keeps the offline
// approvals), so there an offline approval is neither made nor verified: the approvals client
// answers that no manager is available.
std::shared_ptr<QELOfflineApprovalManager> QELOfflineApprovalManager::shared() {
  return ServiceContainer::optionalService<QELOfflineApprovalManager>();
}

void QELOfflineApprovalManager::addApproval(const ApprovalRequestResponse& approval) {
  // Without an id the approval could not be found again, so it is not kept.
  if (!approval.approvalRequestId()) return;
  std::lock_guard lock(mutex_);
  approvals_.insert_or_assign(*approval.approvalRequestId(), approval);
}

std::optional<ApprovalRequestResponse> QELOfflineApprovalManager::approval(
    const std::string& approvalRequestId) const {
  std::lock_guard lock(mutex_);
  const auto found = approvals_.find(approvalRequestId);
  if (found == approvals_.end()) return std::nullopt;
  return found->second;
}

void QELOfflineApprovalManager::removeApproval(const std::string& approvalRequestId) {
  std::lock_guard lock(mutex_);
  approvals_.erase(approvalRequestId);
}

std::size_t QELOfflineApprovalManager::count() const {
  std::lock_guard lock(mutex_);
  return approvals_.size();
}

// Serialised: one verification at a time, the wait for the expected code included.
ApprovalRequestResponse QELOfflineApprovalManager::verifyApproval(
    const std::string& approvalRequestId, const std::string& verifyCode) {
  // Held to the end, so the reference into approvals_ stays valid and no two attempts start from
  // the same failure count. approval, addApproval, removeApproval and count wait meanwhile, and a
  // source_ that called one of them would deadlock.
  std::lock_guard lock(mutex_);
  logMessage(kLogDebug, stdout, "Verifying offline approval '{}'...", approvalRequestId);
  const auto found = approvals_.find(approvalRequestId);
  if (found == approvals_.end())
    return ApprovalRequestResponse::withErrorMessage("Offline approval does not exist.");
  auto& approval = found->second;
  if (failuresOf(approval) >= kLocked) {
    logMessage(kLogError, stderr, "{}", kTooManyAttempts);
    return ApprovalRequestResponse::withErrorMessage(std::string(kTooManyAttempts));
  }
  // Otherwise a right code after a wrong one would return an approved answer still carrying the
  // failure text.
  approval.metadata().erase(QELOfflineApprovalRequestKeyVerifyFailureMessage);
  const auto authCode = approval.pinCode().value_or("");
  if (codesMatch(verifyCode, expectedVerifyCode(authCode))) {
    logMessage(kLogDebug, stdout, "Offline approval verified!");
    // Moved out before the erase, which destroys the element that approval refers to.
    auto verified = std::move(approval);
    approvals_.erase(found);
    verified.setApprovalStatus(ApprovalRequestResponse::kApproved);
    verified.setExpiryTime(std::chrono::system_clock::now());
    return verified;
  }
  logMessage(kLogError, stderr, "Offline verify code did not work for approval '{}'.",
             approvalRequestId);
  // The denied status does not stop a further attempt: only the failure count is tested above.
  approval.setApprovalStatus(ApprovalRequestResponse::kDenied);
  const int failures = failuresOf(approval) + 1;
  // Wrong codes one to four store 1 to 4 and get the invalid-code answer; the fifth stores 5,
  // which is kLocked, and from then on the check near the top refuses before the expected code is
  // fetched.
  approval.metadata()[QELOfflineApprovalRequestKeyVerifyAttempts] = std::min(failures, kLocked);
  if (failures > kAllowedFailures) {
    logMessage(kLogError, stderr, "{}", kTooManyAttempts);
    return ApprovalRequestResponse::withErrorMessage(std::string(kTooManyAttempts));
  }
  approval.metadata()[QELOfflineApprovalRequestKeyVerifyFailureMessage] = std::string(kInvalidCode);
  return approval;
}

// Takes no lock, since verifyApproval calls it with mutex_ held.
std::optional<std::string> QELOfflineApprovalManager::expectedVerifyCode(
    const std::string& authCode) const {
  if (source_) return source_(authCode);
  logMessage(kLogDebug, stdout, "Attempting to get expected verify code...");
  const auto answer = QELClientServiceQuestion::ask(
      [&authCode](const platform::XpcRemoteProxy& proxy,
                  QELClientServiceQuestion::TextReply reply) {
        proxy.call(&zv::ClientXPCProtocol::retrieveVerifyCode, authCode, std::move(reply));
      },
      clientServiceTimeout_);
  if (answer.timedOut)
    logMessage(kLogDebug, stdout, "Timed out waiting to get expected verify code.");
  // The expected code approves the request: only whether one came is logged.
  logMessage(kLogDebug, stdout, "Expected verify code {}.", answer.text ? "received" : "missing");
  // Holds nothing when no code came; codesMatch then returns false and verifyApproval counts a
  // failed attempt.
  return answer.text;
}

}  // namespace qel
