#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "enforcement/policy/records/QELStoredEvent.h"

namespace qel {

// A body that cannot be written (text that is not UTF-8); nothing is sent.
class ApprovalBodyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The JSON bodies of the approval calls, made from a stored event.
class ApprovalRequestBodies {
 public:
  static constexpr std::string_view kRequestsQuery = "ApprovalRequestsQuery";
  static constexpr std::string_view kRequestApproval = "RequestApprovalRequest";
  static constexpr std::string_view kConsumeApproval = "ConsumeApprovalRequest";

  // The registration model namespace's type of this name.
  static std::string registrationType(std::string_view typeName);

  // "$type", "ApprovalTypeId", "UserSid" and "Metadata" in this order, every value a string
  // (an absent id or SID is empty text) and every control character escaped. Throws
  // ApprovalBodyError "Error creating approval request body" for text that is not UTF-8.
  static std::string generateHttpBodyFromEvent(const QELStoredEvent& event,
                                               std::string_view typeName);
  // "$type" and "UserSid" (left out without one). Throws ApprovalBodyError
  // "Error creating approval request body: <reason>".
  static std::string generateConsumeApprovalHttpBodyFromEvent(const QELStoredEvent& event);
};

}  // namespace qel
