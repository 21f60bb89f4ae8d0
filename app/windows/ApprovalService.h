#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "enforcement/execution/approvals/ApprovalRequestResponse.h"
#include "enforcement/execution/approvals/ApprovalsWebClient.h"
#include "enforcement/execution/approvals/QELOfflineApprovalManager.h"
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
// which the offline approval manager keeps with its challenge, and the enforcement service for
// the check of a response code: the expected code never reaches this per-user program, and
// the enforcement service keeps the attempts and grants the event only after its own check.
// The answer comes shaped as the offline approval manager's: the request approved, or refused
// with "Verification code was invalid.", or an invalid answer with the reason.
class WebApprovalService : public ApprovalService {
 public:
  // The client registers the offline requests it makes with the manager registered in the
  // process, which must be this one.
  WebApprovalService(std::shared_ptr<const qel::ApprovalsWebClient> client,
                     std::shared_ptr<qel::QELOfflineApprovalManager> offline,
                     std::chrono::milliseconds verifyWait = std::chrono::seconds(20));
  qel::ApprovalRequestResponse createNewApproval(const qel::QELStoredEvent& event) override;
  qel::ApprovalRequestResponse createOfflineApproval(const qel::QELStoredEvent& event) override;
  qel::ApprovalRequestResponse verifyOfflineApproval(const std::string& approvalRequestId,
                                                     const qel::QELStoredEvent& event,
                                                     const std::string& code) override;

 private:
  std::shared_ptr<const qel::ApprovalsWebClient> client_;
  std::shared_ptr<qel::QELOfflineApprovalManager> offline_;
  const std::chrono::milliseconds verifyWait_;
  platform::Logger log_{"com.velmora.qel", "messagewindow"};
};

}  // namespace trelvan
