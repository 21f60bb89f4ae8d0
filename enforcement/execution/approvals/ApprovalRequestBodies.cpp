/*
 * Writes the JSON text of the approval calls from a stored event. Both bodies begin with a type
 * name from registrationType and use an ordered JSON value, which keeps members in the order they
 * are assigned, so moving an assignment changes the text sent. The metadata list comes ready from
 * ApprovalMetadata.
 */
#include "enforcement/execution/approvals/ApprovalRequestBodies.h"

#include <nlohmann/json.hpp>

#include "base/contracts/DataContract.h"
#include "enforcement/execution/approvals/ApprovalMetadata.h"

namespace qel {

std::string ApprovalRequestBodies::registrationType(std::string_view typeName) {
  return zv::DataContract::agentNamespaceUrl("Services/Model/Registration/:" +
                                             std::string(typeName));
}

// Built as a JSON value rather than pieced together, so that every character a path, a
// justification or a command line may hold is escaped.
std::string ApprovalRequestBodies::generateHttpBodyFromEvent(const QELStoredEvent& event,
                                                             std::string_view typeName) {
  nlohmann::ordered_json body;
  body["$type"] = registrationType(typeName);
  body["ApprovalTypeId"] = event.approvalTypeId.value_or("");
  body["UserSid"] = event.executingUserSID.value_or("");
  body["Metadata"] = nlohmann::ordered_json::array();
  for (const auto& entry : ApprovalMetadata::generateMetadataFromEvent(event))
    body["Metadata"].push_back(entry.json());
  try {
    // By default dump throws on a string that is not valid UTF-8; the catch turns this into the
    // one error type callers have to handle.
    return body.dump();
  } catch (const nlohmann::json::exception&) {
    throw ApprovalBodyError("Error creating approval request body");
  }
}

std::string ApprovalRequestBodies::generateConsumeApprovalHttpBodyFromEvent(
    const QELStoredEvent& event) {
  nlohmann::ordered_json body;
  body["$type"] = registrationType(kConsumeApproval);
  // An absent SID drops the member here, whereas the other body sends it as empty text.
  if (event.executingUserSID) body["UserSid"] = *event.executingUserSID;
  try {
    return body.dump();
  } catch (const nlohmann::json::exception& error) {
    throw ApprovalBodyError(std::string("Error creating approval request body: ") + error.what());
  }
}

}  // namespace qel
