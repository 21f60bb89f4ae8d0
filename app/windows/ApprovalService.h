#pragma once

#include <memory>
#include <string>

#include "enforcement/execution/approvals/ApprovalRequestResponse.h"
#include "enforcement/execution/approvals/ApprovalsWebClient.h"
#include "enforcement/policy/records/QELStoredEvent.h"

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

// Over the enforcement framework's approvals client and its offline approval manager.
class WebApprovalService : public ApprovalService {
 public:
  explicit WebApprovalService(std::shared_ptr<const qel::ApprovalsWebClient> client)
      : client_(std::move(client)) {}
  qel::ApprovalRequestResponse createNewApproval(const qel::QELStoredEvent& event) override {
    return client_->createNewApproval(event);
  }
  qel::ApprovalRequestResponse createOfflineApproval(const qel::QELStoredEvent& event) override {
    return client_->createOfflineApproval(event, /*generateAuthCode=*/true);
  }
  qel::ApprovalRequestResponse verifyOfflineApproval(const std::string& approvalRequestId,
                                                     const qel::QELStoredEvent& event,
                                                     const std::string& code) override {
    return client_->verifyOfflineApproval(approvalRequestId, event, code);
  }

 private:
  std::shared_ptr<const qel::ApprovalsWebClient> client_;
};

}  // namespace trelvan
