#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "enforcement/policy/records/QELStoredEvent.h"

namespace qel {

// Metadata names travel with a prefix naming the agent's metadata: "{urn://<host>/}", and
// "{urn://<host>/fvi/}" for the file-version names; the host is the data-contract host.
extern const std::string QELMetadataBase;
extern const std::string QELMetadataBaseFvi;
// The full names of the offline approval's own metadata.
extern const std::string QELOfflineApprovalRequestKeyChallengeV1;
extern const std::string QELOfflineApprovalRequestKeyGeneratePinEnabled;
extern const std::string QELOfflineApprovalRequestKeyFallbackEnabled;
extern const std::string QELOfflineApprovalRequestKeyVerifyAttempts;
extern const std::string QELOfflineApprovalRequestKeyVerifyFailureMessage;

// One metadata entry of an approval body: "$type", "Name", "ValueType", "Value" in this order,
// every value a string.
struct ApprovalMetadataEntry {
  std::string name;  // with its prefix
  std::string valueType;
  std::string value;

  nlohmann::ordered_json json() const;
  friend bool operator==(const ApprovalMetadataEntry&, const ApprovalMetadataEntry&) = default;
};

// What an approval request tells the server about the program, its user and the policy.
class ApprovalMetadata {
 public:
  // The parameters namespace's "MetadataValue" type.
  static std::string metadataValueType();
  // "AgentId" and "PolicyId" are GUIDs, every other value a string.
  static ApprovalMetadataEntry metadataEntryWithName(std::string_view name, std::string value);
  // The entries of the event, in the server's order, each only when its value exists.
  static std::vector<ApprovalMetadataEntry> generateMetadataFromEvent(const QELStoredEvent& event);
  // The application or extension bundle enclosing a path inside one; the path itself
  // otherwise, and when no enclosing ".app" or ".appex" folder is found up to the root.
  static std::string bundlePathForFilePath(const std::string& filePath);
  // The name the file manager shows: the last path component, an application's without ".app".
  static std::string displayNameAtPath(const std::string& path);
};

}  // namespace qel
