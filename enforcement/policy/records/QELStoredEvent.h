#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/security/Certificate.h"
#include "enforcement/policy/records/QELAuthenticatorConfiguration.h"

namespace qel {

// The response values of a stored event.
namespace EventResponse {
inline constexpr std::int64_t noResponse = 0;
inline constexpr std::int64_t kernelStillEvaluating = 2;
inline constexpr std::int64_t installNotElevated = 4;
inline constexpr std::int64_t installWillBeElevated = 8;
inline constexpr std::int64_t noPolicies = 16;
inline constexpr std::int64_t denied = 32;
inline constexpr std::int64_t timeout = 64;
inline constexpr std::int64_t notEvaluated = 128;
inline constexpr std::int64_t allowCopy = 256;
inline constexpr std::int64_t commandLineElevated = 512;
}  // namespace EventResponse

// The operation kinds of a stored event.
namespace EventOperation {
inline constexpr std::int64_t fileCopyInstall = 1;
inline constexpr std::int64_t installHelper = 2;
inline constexpr std::int64_t sudoPlugin = 3;
inline constexpr std::int64_t jitElevatedAccess = 4;
}  // namespace EventOperation

// One enforcement event as it passes between qeld, the user application and the
// authorization plug-in: built when an action needs the user, sent out, and returned with the
// user's answer. Every field is optional; an absent one is left out of the coded form
// (QELStoredEventXpcCoder.h), which is a wire format all three processes share.
class QELStoredEvent {
 public:
  using SudoPluginValue = std::variant<std::string, std::int64_t, bool, double>;

  // A fresh event: a random `idx` from the cryptographic generator and nothing else.
  QELStoredEvent();

  std::optional<std::uint32_t> idx;
  std::optional<std::uint64_t> vnode_id;
  std::optional<std::int64_t> pid;
  std::optional<std::int64_t> parentPid;
  std::optional<std::int64_t> response;
  std::optional<bool> kernelResponseDependsOnMessage;
  std::optional<std::vector<zv::Certificate>> signingChain;
  std::optional<std::string> approvalTypeId;
  std::optional<std::string> policyId;
  std::optional<std::string> agentId;
  std::optional<std::string> filePath;
  std::optional<std::string> fileMD5;
  std::optional<std::string> fileSHA1;
  std::optional<std::string> fileSHA256;
  std::optional<std::string> fileSHA384;
  std::optional<std::string> fileSHA512;
  std::optional<std::map<std::string, std::string>> fileHashes;
  std::optional<std::string> executingUser;
  std::optional<std::string> executingUserSID;
  std::optional<std::string> baseUrl;
  std::optional<std::string> headerName;
  std::optional<std::string> headerKey;
  std::optional<std::string> userJustification;
  std::optional<std::string> commandLineArguments;
  std::optional<QELAuthenticatorConfiguration> authenticatorConfiguration;
  std::optional<std::map<std::string, SudoPluginValue>> sudoPluginInfo;
  std::optional<std::string> message;
  std::optional<std::string> title;
  std::optional<bool> justificationRequired;
  std::optional<bool> offlineApprovalFallbackAllowed;
  std::optional<std::int64_t> operation;
  std::optional<bool> appBundle;
  std::optional<bool> showMessage;

  // A copy with the same idx and every field but the signing chain.
  QELStoredEvent copy() const;
  // Takes every field of another event but `idx` and `signingChain`.
  void setStoredEvent(const QELStoredEvent& other);

  bool noResponseReceived() const { return response.value_or(0) == EventResponse::noResponse; }
  bool kernelStillEvaluating() const { return response == EventResponse::kernelStillEvaluating; }
  bool installNotElevated() const { return response == EventResponse::installNotElevated; }
  bool installWillBeElevated() const { return response == EventResponse::installWillBeElevated; }
  bool noPoliciesApplied() const { return response == EventResponse::noPolicies; }
  bool isDenied() const { return response == EventResponse::denied; }
  bool timedOut() const { return response == EventResponse::timeout; }
  bool commandLineElevated() const { return response == EventResponse::commandLineElevated; }
  bool isFileCopyInstallOperation() const { return operation == EventOperation::fileCopyInstall; }
  bool isInstallHelperOperation() const { return operation == EventOperation::installHelper; }
  bool isSudoPluginOperation() const { return operation == EventOperation::sudoPlugin; }
  bool isJITElevatedAccessOperation() const {
    return operation == EventOperation::jitElevatedAccess;
  }
  bool isOfflineApprovalFallbackAllowed() const { return offlineApprovalFallbackAllowed == true; }
  bool isAppBundle() const { return appBundle.value_or(false); }
  bool requiresJustificationOrApproval() const;
  bool hasCertificateInformation() const { return signingChain && !signingChain->empty(); }

  // Equal to another event with the same idx and the same SHA-256 (both present).
  bool isEqual(const QELStoredEvent& other) const;
  std::size_t hash() const;
  std::string description() const;
  std::string debugDescription() const;
};

}  // namespace qel
