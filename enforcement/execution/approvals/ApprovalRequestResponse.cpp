/*
 * Turns a server answer into fields once, at construction, and derives the status callers see from
 * them on each query. The stored status is only part of that result: an error message or a missing
 * request id overrides it, and offline PIN metadata refines a pending one. Later changes through
 * the setters therefore take effect at the next call of approvalStatus.
 */
#include "enforcement/execution/approvals/ApprovalRequestResponse.h"

#include "base/config/util/InternetDateTime.h"
#include "enforcement/execution/approvals/ApprovalMetadata.h"
#include "enforcement/policy/log/QelLogCategories.h"

namespace qel {
namespace {

const platform::Logger& log() {
  static const auto logger = qelLogger(LogCategory::approvalResponse);
  return logger;
}

}  // namespace

ApprovalRequestResponse::ApprovalRequestResponse(std::optional<nlohmann::json> serverResponse,
                                                 std::optional<std::string> errorMessage) {
  // A message wins over a response passed with it, which is then neither kept nor parsed.
  if (errorMessage) {
    errorMessage_ = std::move(errorMessage);
    return;
  }
  serverResponse_ = std::move(serverResponse);
  if (serverResponse_) parse(*serverResponse_);
}

ApprovalRequestResponse ApprovalRequestResponse::withErrorMessage(std::string message) {
  ApprovalRequestResponse answer(std::nullopt, std::move(message));
  answer.storedStatus_ = kInvalid;
  return answer;
}

std::int32_t ApprovalRequestResponse::approvalStatusForNumber(const nlohmann::json& status) {
  std::optional<std::int64_t> number;
  // An unsigned value above the signed 64-bit range would turn negative when converted, so it is
  // left without a number and logged by its own text.
  if (status.is_number_integer() &&
      !(status.is_number_unsigned() && status.get<std::uint64_t>() > INT64_MAX))
    number = status.get<std::int64_t>();
  else if (status.is_number_float() && status.get<double>() > -1e18 && status.get<double>() < 1e18)
    number = static_cast<std::int64_t>(status.get<double>());
  // A fraction has been cut off by now, so 2.7 counts as 2, approved. Without a number, -1 leads
  // to the default case.
  switch (number.value_or(-1)) {
    case 0:
    case 1:
      return kPending;
    case 2:
      return kApproved;
    case 3:
    case 4:
      return kDenied;
    default:
      log().error("Unexpected status '{}' for approval check",
                  number ? std::to_string(*number) : status.dump());
      return kInvalid;
  }
}

void ApprovalRequestResponse::parse(const nlohmann::json& object) {
  if (!object.is_object()) return;
  // Without a text id the answer stays invalid, so even a "Status" of 2 is reported as kInvalid.
  if (const auto id = object.find("ApprovalRequestId"); id != object.end() && id->is_string())
    approvalRequestId_ = id->get<std::string>();
  const auto status = object.find("Status");
  // An absent status means pending, but one that is present and null is no number and becomes
  // kInvalid.
  storedStatus_ = status == object.end() ? kPending : approvalStatusForNumber(*status);
  log().debug("Approval request Id = {}; Approval request status = {}",
              approvalRequestId_.value_or("(null)"), storedStatus_);
  // A time that is null, no text or no internet date-time means no expiry.
  if (const auto expiry = object.find("ExpiryTime"); expiry != object.end() && expiry->is_string())
    if (const auto time = zv::parseInternetDateTime(expiry->get<std::string>()))
      expiryTime_ = std::chrono::time_point_cast<std::chrono::system_clock::duration>(*time);
  if (const auto entries = object.find("Metadata");
      entries != object.end() && entries->is_array()) {
    for (const auto& entry : *entries) {
      if (!entry.is_object()) continue;
      const auto name = entry.find("Name");
      if (name == entry.end() || !name->is_string()) continue;
      // A repeated name keeps its last value, and an entry without "Value" is stored as null.
      metadata_[name->get<std::string>()] = entry.value("Value", nlohmann::json());
    }
  }
  // The presence of the name is enough here, whatever its value; the PIN below counts only as
  // text.
  pendingPinGenerate_ = metadata_.contains(QELOfflineApprovalRequestKeyGeneratePinEnabled);
  if (const auto pin = metadata_.find(QELOfflineApprovalRequestKeyChallengeV1);
      pin != metadata_.end() && pin->second.is_string())
    pinCode_ = pin->second.get<std::string>();
}

std::int32_t ApprovalRequestResponse::approvalStatus() const {
  // A timeout sets an error message and so is not valid either; it is singled out to keep it
  // distinct from other failures.
  if (!isValid()) return storedStatus_ == kTimedOut ? kTimedOut : kInvalid;
  // Only a pending answer is refined, so approved or denied stands despite PIN metadata. An
  // existing PIN comes before the wish to generate one.
  if (storedStatus_ == kPending) {
    if (pinCode_) return kOfflinePinPresent;
    if (pendingPinGenerate_) return kOfflinePinToGenerate;
  }
  return storedStatus_;
}

void ApprovalRequestResponse::approvalDidTimeOutWithMessage(std::string message) {
  // Both fields are needed: the message makes the answer invalid, and the stored status then tells
  // approvalStatus to report kTimedOut instead of kInvalid.
  storedStatus_ = kTimedOut;
  errorMessage_ = std::move(message);
}

}  // namespace qel
