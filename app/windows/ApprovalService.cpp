/*
 * Passes requests for new and offline approvals to the web client, and has a typed response code
 * checked by the enforcement service. The check starts from the request that the offline manager
 * keeps under the id, opens a privileged connection for this one call and turns the asynchronous
 * reply into a wait of at most `verifyWait_`. Only an approval removes the kept request; after a
 * refusal, an error or a timeout it stays, so another attempt still finds it.
 */
#include "app/windows/ApprovalService.h"

#include <future>

#include "enforcement/execution/approvals/ApprovalMetadata.h"
#include "enforcement/execution/approvals/QELSentEvents.h"
#include "enforcement/policy/xpc/QELDaemonControlXPC.h"
#include "enforcement/policy/xpc/QELXPCConnection.h"
#include "enforcement/policy/xpc/QELXPCControlInterface.h"

namespace trelvan {
namespace {

// Carries both arguments of the service's reply through the promise as one value.
struct Verification {
  std::int64_t status = -1;
  std::optional<std::string> message;
};

}  // namespace

WebApprovalService::WebApprovalService(std::shared_ptr<const qel::ApprovalsWebClient> client,
                                       std::shared_ptr<qel::QELOfflineApprovalManager> offline,
                                       std::chrono::milliseconds verifyWait)
    : client_(std::move(client)), offline_(std::move(offline)), verifyWait_(verifyWait) {}

qel::ApprovalRequestResponse WebApprovalService::createNewApproval(
    const qel::QELStoredEvent& event) {
  return client_->createNewApproval(event);
}

qel::ApprovalRequestResponse WebApprovalService::createOfflineApproval(
    const qel::QELStoredEvent& event) {
  return client_->createOfflineApproval(event, /*generateAuthCode=*/true);
}

qel::ApprovalRequestResponse WebApprovalService::verifyOfflineApproval(
    const std::string& approvalRequestId, const qel::QELStoredEvent& event,
    const std::string& code) {
  // Looked up first, so an unknown id is answered without opening a connection.
  auto request = offline_->approval(approvalRequestId);
  if (!request)
    return qel::ApprovalRequestResponse::withErrorMessage(
        std::string(qel::QELSentEvents::kNoApproval));
  auto connection = qel::QELXPCConnection::initClient(qel::QELXPCControlInterface::serviceId(),
                                                      /*privileged=*/true);
  // Stays empty when the connection cannot be made or resumed; that case ends in the same error as
  // a missing answer.
  std::optional<platform::XpcRemoteProxy> proxy;
  if (connection) {
    connection->setRemoteInterface(qel::QELXPCControlInterface::controlInterface());
    if (connection->resume()) proxy = connection->remoteObjectProxy();
  }
  // Shared with the callback, so a reply after the timeout does not touch a dead object. The copy
  // held here also keeps the promise whole if the callback is dropped, which then counts as a
  // timeout.
  auto reply = std::make_shared<std::promise<Verification>>();
  auto answer = reply->get_future();
  if (proxy)
    proxy->call(&qel::QELDaemonControlXPC::verifyOfflineApproval,
                std::optional<qel::QELStoredEvent>(event), approvalRequestId,
                request->pinCode().value_or(""), code,
                [reply](std::int64_t status, std::optional<std::string> message) {
                  reply->set_value({status, std::move(message)});
                });
  // Without a proxy there is nothing to wait for, and the method fails at once.
  const bool answered = proxy && answer.wait_for(verifyWait_) == std::future_status::ready;
  if (connection) connection->invalidate();
  if (!answered) {
    log_.error("The enforcement service did not check the response code.");
    return qel::ApprovalRequestResponse::withErrorMessage(
        "The response code could not be checked. Please try again.");
  }
  const auto verification = answer.get();
  if (verification.status == qel::ApprovalRequestResponse::kApproved) {
    log_.info("Offline approval verified!");
    offline_->removeApproval(approvalRequestId);
    request->setApprovalStatus(qel::ApprovalRequestResponse::kApproved);
    request->setExpiryTime(std::chrono::system_clock::now());
    return *request;
  }
  const auto message = verification.message.value_or("");
  // Any status other than approved or denied becomes an error answer, with an empty message if the
  // service sent none.
  if (verification.status != qel::ApprovalRequestResponse::kDenied)
    return qel::ApprovalRequestResponse::withErrorMessage(message);
  request->setApprovalStatus(qel::ApprovalRequestResponse::kDenied);
  request->metadata()[qel::QELOfflineApprovalRequestKeyVerifyFailureMessage] = message;
  return *request;
}

}  // namespace trelvan
