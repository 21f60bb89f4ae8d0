#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/config/util/Uuid.h"
#include "base/config/xpc/UuidXpcCoder.h"
#include "base/config/xpc/VersionReporting.h"
#include "platform/xpc/XpcError.h"
#include "platform/xpc/XpcInterface.h"

namespace zv {

// The local security daemon's service, which does the agent's work on local accounts for the
// core daemon. The daemon queues every request and handles one at a time, in arrival order;
// only the version is answered at once.
class LocalSecurityXPCProtocol : public VersionReporting {
 public:
  // A reply's error is nothing when the work succeeded.
  using ErrorReply = platform::XpcReply<std::optional<platform::XpcError>>;

  static constexpr std::string_view kXpcProtocolName = "LocalSecurityXPCProtocol";
  template <typename Methods>
  static void describeXpc(Methods& methods) {
    methods.template extends<VersionReporting>();
    methods.method("localUserGroupInventoryWithPolicyId:",
                   &LocalSecurityXPCProtocol::localUserGroupInventory);
    methods.method("provisionSecurityWithPolicyId:userContracts:groupContracts:with:",
                   &LocalSecurityXPCProtocol::provisionSecurity);
    methods.method("randomizePasswordWithPolicyId:parameters:with:",
                   &LocalSecurityXPCProtocol::randomizePassword);
    methods.method("provisionServiceAccountWithCredentialId:with:",
                   &LocalSecurityXPCProtocol::provisionServiceAccount);
    methods.method("provisionLocalUserWithPolicyId:contract:with:",
                   &LocalSecurityXPCProtocol::provisionLocalUser);
    methods.method("provisionLocalGroupWithPolicyId:contract:with:",
                   &LocalSecurityXPCProtocol::provisionLocalGroup);
  }

  virtual ~LocalSecurityXPCProtocol() = default;
  // Takes the inventory of local users and groups for the policy and reports it as an
  // inventory event; nothing is answered, and a failure is only logged by the daemon.
  virtual void localUserGroupInventory(Uuid policyId) = 0;
  // Provisions the local users and groups that the client items' XML documents describe;
  // answers once, with no error on success or with the error that stopped it.
  virtual void provisionSecurity(Uuid policyId, std::vector<std::string> userContracts,
                                 std::vector<std::string> groupContracts,
                                 platform::XpcReply<std::optional<platform::XpcError>> reply) = 0;
  // Randomizes a local account's password with the command's parameters, as texts, and reports
  // the change through the server; answers with no error only when the password was changed.
  virtual void randomizePassword(Uuid policyId, std::map<std::string, std::string> parameters,
                                 platform::XpcReply<std::optional<platform::XpcError>> reply) = 0;
  // Provisions the agent's service account with the credential item; true when the account
  // exists and is valid for Secure Token support.
  virtual void provisionServiceAccount(Uuid credentialId, platform::XpcReply<bool> reply) = 0;
  // Operation 2 with one user contract, or one group contract, alone.
  virtual void provisionLocalUser(Uuid policyId, std::string contract, ErrorReply reply) = 0;
  virtual void provisionLocalGroup(Uuid policyId, std::string contract, ErrorReply reply) = 0;
};

}  // namespace zv
