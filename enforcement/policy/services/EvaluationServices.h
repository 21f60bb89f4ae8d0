#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace qel {

class ApplicationControlPolicyContract;
class QELPolicyEvaluationResult;
class QELProcInfo;
class XmlBasedContract;

// What policy evaluation and the mount manager need of the services the enforcement service
// registers in the ServiceContainer (by these interface types). Each is small on purpose: the
// execution controller, the event controller and the just-in-time manager implement them, and
// tests hand in fakes.

class IExecutionControllerService {
 public:
  virtual ~IExecutionControllerService() = default;
  // Whether the executable is held for an advanced message; looked up under the controller's
  // lock on its targets.
  virtual bool isAdvancedMessageActionTarget(const std::string& executablePath) = 0;
  // Forgets the pending copy and install candidates whose source lies under the mount path.
  virtual void removeCandidateForMountPath(const std::string& mountPath) = 0;
};

class IEventControllerService {
 public:
  virtual ~IEventControllerService() = default;
  // Records one feedback (policy action) event.
  virtual void addFeedbackEventForPolicy(const std::string& policyId,
                                         const std::map<std::string, std::string>& fileHashes,
                                         const std::string& filePath, const std::string& userSid,
                                         const std::string& commandLine) = 0;
};

class IJITManagerService {
 public:
  // Bits of a user's just-in-time admin group membership.
  static constexpr std::int64_t kRemoveOnExit = 1;
  static constexpr std::int64_t kSuppressSudoPassword = 2;
  static constexpr std::int64_t kManaged = 4;
  static constexpr std::int64_t kActiveApproval = 8;

  virtual ~IJITManagerService() = default;
  virtual std::int64_t adminGroupMembershipForUser(const std::string& userName) = 0;
  // Adds the user to the group on behalf of the process (options: the first two bits above);
  // true only when the user was added now. A manager without groups to manage adds no one.
  virtual bool manageUser(const std::string& /*userName*/, std::int32_t /*pid*/,
                          const std::string& /*group*/, std::int64_t /*options*/,
                          std::uint64_t /*timeInGroupSec*/) {
    return false;
  }
};

// How the enforcement service applies one action type, registered as a service type under
// kServiceTypeKey for the action contract type it manages. The evaluator keeps an action only
// when its type can be applied or approved, and asks beforeApply when the type has it.
class IActionApplier {
 public:
  static constexpr std::string_view kServiceTypeKey = "actionApplier";

  virtual ~IActionApplier() = default;
  virtual bool canApply() const = 0;
  virtual bool hasBeforeApply() const { return false; }
  virtual bool hasAfterApproval() const { return false; }

  // The action and the policy it came with; the action itself is shared and never changed.
  virtual void beforeApply(const XmlBasedContract&, const ApplicationControlPolicyContract&) const {
  }
  virtual void applyActionToProcess(const XmlBasedContract& action,
                                    const ApplicationControlPolicyContract& policy,
                                    QELProcInfo& process,
                                    QELPolicyEvaluationResult& result) const = 0;
  virtual void afterApproval(const XmlBasedContract&, const ApplicationControlPolicyContract&,
                             QELPolicyEvaluationResult&) const {}
};

}  // namespace qel
