// The offline side of the approvals web client: request codes from the core daemon and the
// offline approvals that the registered manager keeps.
#include "base/config/util/Uuid.h"
#include "base/config/xpc/ClientXPCProtocol.h"
#include "enforcement/execution/approvals/ApprovalMetadata.h"
#include "enforcement/execution/approvals/ApprovalRequestBodies.h"
#include "enforcement/execution/approvals/ApprovalsWebClient.h"
#include "enforcement/execution/approvals/QELOfflineApprovalManager.h"
#include "enforcement/policy/config/QELClientServiceQuestion.h"

namespace qel {
namespace {

// Used for both creating and verifying, so a missing manager is reported with the same text.
constexpr std::string_view kNoManager = "Unable to locate Offline Approval Manager.";
constexpr std::string_view kNoAuthCode = "Failed to get offline approval auth code.";

}  // namespace

// Blocks for the service's reply, bounded by clientServiceTimeout. A timeout is only logged here;
// callers see just the text, which may be missing.
std::optional<std::string> ApprovalsWebClient::authCode() const {
  log_.debug("Attempting to get authCode...");
  const auto answer = QELClientServiceQuestion::ask(
      [](const platform::XpcRemoteProxy& proxy, QELClientServiceQuestion::TextReply reply) {
        proxy.call(&zv::ClientXPCProtocol::retrieveOfflineAuthCode, std::move(reply));
      },
      settings_.clientServiceTimeout);
  if (answer.timedOut) log_.debug("Timed out waiting to get authCode.");
  // The request code is shown to the user anyway.
  log_.debug("authCode = {}", answer.text.value_or("(null)"));
  return answer.text;
}

// Builds the body that a new request would send and parses it back, so the offline answer carries
// the request's own fields plus those set below. An ApprovalBodyError passes through to the
// caller.
nlohmann::json ApprovalsWebClient::createOfflineApprovalServerResponse(
    const QELStoredEvent& event, const std::optional<std::string>& authCode) {
  auto object = nlohmann::json::parse(ApprovalRequestBodies::generateHttpBodyFromEvent(
      event, ApprovalRequestBodies::kRequestApproval));
  // The id is made locally because no server assigns one; verifyOfflineApproval later names the
  // approval by its id.
  object["ApprovalRequestId"] = zv::Uuid::random().uuidString();
  object["Status"] = 0;
  const auto entry = [](const std::string& name, std::string value) {
    return nlohmann::json(ApprovalMetadataEntry{name, "System.String", std::move(value)}.json());
  };
  // If the body has no "Metadata", operator[] inserts a null and push_back turns it into an array.
  // The value is the text "1" because each entry is typed "System.String".
  object["Metadata"].push_back(entry(QELOfflineApprovalRequestKeyGeneratePinEnabled, "1"));
  if (authCode)
    object["Metadata"].push_back(entry(QELOfflineApprovalRequestKeyChallengeV1, *authCode));
  return object;
}

ApprovalRequestResponse ApprovalsWebClient::createOfflineApproval(const QELStoredEvent& event,
                                                                  bool generateAuthCode) const {
  // The manager is required even when no code is wanted. Looking it up first means that a missing
  // one is reported without waiting for the service.
  const auto manager = QELOfflineApprovalManager::shared();
  if (!manager) {
    log_.info("{} - unable to get Offline Approval Manager.", __func__);
    return ApprovalRequestResponse::withErrorMessage(std::string(kNoManager));
  }
  std::optional<std::string> code;
  if (generateAuthCode) {
    code = authCode();
    if (!code) {
      log_.error("{}", kNoAuthCode);
      return ApprovalRequestResponse::withErrorMessage(std::string(kNoAuthCode));
    }
  }
  try {
    ApprovalRequestResponse answer(createOfflineApprovalServerResponse(event, code), std::nullopt);
    // Without a code the approval exists only in the returned response.
    if (code) manager->addApproval(answer);
    return answer;
  } catch (const ApprovalBodyError& error) {
    log_.error("{}", error.what());
    return ApprovalRequestResponse::withErrorMessage(error.what());
  }
}

// The event stays unnamed because the manager is given just the id and the code; its verdict is
// returned unchanged.
ApprovalRequestResponse ApprovalsWebClient::verifyOfflineApproval(
    const std::string& approvalRequestId, const QELStoredEvent&,
    const std::string& verifyCode) const {
  const auto manager = QELOfflineApprovalManager::shared();
  if (!manager) {
    log_.debug("{} - unable to get Offline Approval Manager.", __func__);
    return ApprovalRequestResponse::withErrorMessage(std::string(kNoManager));
  }
  return manager->verifyApproval(approvalRequestId, verifyCode);
}

}  // namespace qel
