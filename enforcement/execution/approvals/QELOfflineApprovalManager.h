#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "enforcement/execution/approvals/ApprovalRequestResponse.h"
#include "platform/log/Logger.h"

namespace qel {

// Keeps the offline approvals waiting for their response code and checks the codes users
// enter against the one the core daemon expects. The user application makes one at start-up
// and registers it (`registerShared`); the enforcement service has none, so its offline calls
// answer "Unable to locate Offline Approval Manager.".
//
// After the fifth wrong code an approval stays locked: every later attempt, a right code
// included, is answered "Too many attempts to verify offline approval.", and only a new
// offline request (with a new code) goes on. Codes are compared upper-cased in constant time
// and never logged.
class QELOfflineApprovalManager {
 public:
  // The expected response code for a request code; nothing when none can be had.
  using ExpectedCodeSource = std::function<std::optional<std::string>(const std::string&)>;

  static constexpr int kAllowedFailures = 4;

  // Without a source, the core client service is asked, waiting at most the time-out (else
  // the "offlineApprovalCodeTimeout" timing setting, 15 s).
  explicit QELOfflineApprovalManager(
      ExpectedCodeSource source = {},
      std::optional<std::chrono::milliseconds> clientServiceTimeout = std::nullopt);

  // The manager the offline calls use; registering none (nullptr) removes it.
  static void registerShared(std::shared_ptr<QELOfflineApprovalManager> manager);
  static std::shared_ptr<QELOfflineApprovalManager> shared();

  // Keeps the approval under its request id, replacing an earlier one.
  void addApproval(const ApprovalRequestResponse& approval);
  // The approval kept under the id, as it stands; nothing when none is.
  std::optional<ApprovalRequestResponse> approval(const std::string& approvalRequestId) const;
  // Forgets the approval (one verified elsewhere).
  void removeApproval(const std::string& approvalRequestId);
  // Approved (status 2, expiring now) and forgotten for the right code; status 1 with the
  // failure message for a wrong one; an invalid answer when the id is unknown or locked.
  ApprovalRequestResponse verifyApproval(const std::string& approvalRequestId,
                                         const std::string& verifyCode);
  std::optional<std::string> expectedVerifyCode(const std::string& authCode) const;
  // A typed code against the expected one: same letters ignoring case; never with none expected.
  static bool codesMatch(const std::string& entered, const std::optional<std::string>& expected);

  std::size_t count() const;

 private:
  ExpectedCodeSource source_;
  std::chrono::milliseconds clientServiceTimeout_;
  platform::Logger log_;
  mutable std::mutex mutex_;
  std::map<std::string, ApprovalRequestResponse> approvals_;
};

}  // namespace qel
