#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "enforcement/execution/approvals/ApprovalRequestResponse.h"
#include "enforcement/execution/approvals/ApprovalsWebClient.h"
#include "enforcement/policy/records/QELStoredEvent.h"
#include "platform/log/Logger.h"

namespace trelvan {

// The approval calls a message window makes, every one blocking: the server's new request, an
// offline request with its challenge, and the check of a typed response code.
class ApprovalService {
 public:
  virtual ~ApprovalService() = default;
  virtual qel::ApprovalRequestResponse createNewApproval(const qel::QELStoredEvent& event) = 0;
  virtual qel::ApprovalRequestResponse createOfflineApproval(const qel::QELStoredEvent& event) = 0;
  virtual qel::ApprovalRequestResponse verifyOfflineApproval(const std::string& approvalRequestId,
                                                             const qel::QELStoredEvent& event,
                                                             const std::string& code) = 0;
};

// Over the enforcement framework's approvals client for the server and the offline request,
// and the enforcement service for the check of a response code: the expected code never
// reaches this per-user program, and the enforcement service keeps the attempts and grants
// the event only after its own check. The answer comes shaped as the offline approval
// manager's: the request approved, or refused with "Verification code was invalid.", or an
// invalid answer with the reason.
class WebApprovalService : public ApprovalService {
 public:
  explicit WebApprovalService(std::shared_ptr<const qel::ApprovalsWebClient> client,
                              std::chrono::milliseconds verifyWait = std::chrono::seconds(20));
  qel::ApprovalRequestResponse createNewApproval(const qel::QELStoredEvent& event) override;
  qel::ApprovalRequestResponse createOfflineApproval(const qel::QELStoredEvent& event) override;
  qel::ApprovalRequestResponse verifyOfflineApproval(const std::string& approvalRequestId,
                                                     const qel::QELStoredEvent& event,
                                                     const std::string& code) override;

 private:
  std::shared_ptr<const qel::ApprovalsWebClient> client_;
  const std::chrono::milliseconds verifyWait_;
  platform::Logger log_{"com.velmora.qel", "messagewindow"};
  std::mutex mutex_;
  // The offline requests made here, by request id, with their challenges.
  std::map<std::string, qel::ApprovalRequestResponse> offline_;
};

}  // namespace trelvan
