#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace qel {

// The server's answer about one approval request (or an offline approval shaped like one),
// parsed, with the approval status callers act on.
class ApprovalRequestResponse {
 public:
  using Time = std::chrono::system_clock::time_point;

  // Effective approval statuses.
  static constexpr std::int32_t kTimedOut = -2;
  static constexpr std::int32_t kInvalid = -1;
  static constexpr std::int32_t kPending = 0;
  static constexpr std::int32_t kDenied = 1;
  static constexpr std::int32_t kApproved = 2;
  static constexpr std::int32_t kOfflinePinToGenerate = 3;
  static constexpr std::int32_t kOfflinePinPresent = 4;

  // With a message nothing of the object is parsed and the answer is invalid.
  ApprovalRequestResponse(std::optional<nlohmann::json> serverResponse,
                          std::optional<std::string> errorMessage);
  static ApprovalRequestResponse withErrorMessage(std::string message);

  // The server's "Status" as stored: 0 and 1 pending, 2 approved, 3 and 4 denied; anything
  // else (and a value that is no number) -1.
  static std::int32_t approvalStatusForNumber(const nlohmann::json& status);

  std::int32_t approvalStatus() const;
  bool isValid() const { return !errorMessage_ && approvalRequestId_; }
  bool isOfflineRequest() const { return isValid() && (pendingPinGenerate_ || pinCode_); }
  bool isPendingPinGenerate() const { return pendingPinGenerate_ && !pinCode_; }
  // Stored status -2 with the message.
  void approvalDidTimeOutWithMessage(std::string message);

  const std::optional<std::string>& approvalRequestId() const { return approvalRequestId_; }
  const std::optional<Time>& expiryTime() const { return expiryTime_; }
  // Metadata name (with its prefix) to value.
  const std::map<std::string, nlohmann::json>& metadata() const { return metadata_; }
  std::map<std::string, nlohmann::json>& metadata() { return metadata_; }
  const std::optional<std::string>& pinCode() const { return pinCode_; }
  bool pendingPinGenerate() const { return pendingPinGenerate_; }
  const std::optional<std::string>& errorMessage() const { return errorMessage_; }
  const std::optional<nlohmann::json>& serverResponse() const { return serverResponse_; }

  void setApprovalStatus(std::int32_t status) { storedStatus_ = status; }
  void setExpiryTime(std::optional<Time> time) { expiryTime_ = time; }
  void setErrorMessage(std::optional<std::string> message) { errorMessage_ = std::move(message); }

 private:
  void parse(const nlohmann::json& object);

  std::optional<std::string> approvalRequestId_;
  std::int32_t storedStatus_ = 0;
  std::optional<Time> expiryTime_;
  std::map<std::string, nlohmann::json> metadata_;
  std::optional<std::string> pinCode_;
  bool pendingPinGenerate_ = false;
  std::optional<std::string> errorMessage_;
  std::optional<nlohmann::json> serverResponse_;
};

}  // namespace qel
