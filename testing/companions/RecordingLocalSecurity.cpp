#include "testing/companions/RecordingLocalSecurity.h"

namespace companions {

void RecordingLocalSecurity::localUserGroupInventory(zv::Uuid policyId) {
  record({"localUserGroupInventoryWithPolicyId:", policyId, {}, {}, {}});
}

void RecordingLocalSecurity::provisionSecurity(
    zv::Uuid policyId, std::vector<std::string> userContracts,
    std::vector<std::string> groupContracts,
    platform::XpcReply<std::optional<platform::XpcError>> reply) {
  answer({"provisionSecurityWithPolicyId:userContracts:groupContracts:with:",
          policyId,
          std::move(userContracts),
          std::move(groupContracts),
          {}},
         std::move(reply));
}

void RecordingLocalSecurity::randomizePassword(
    zv::Uuid policyId, std::map<std::string, std::string> parameters,
    platform::XpcReply<std::optional<platform::XpcError>> reply) {
  answer(
      {"randomizePasswordWithPolicyId:parameters:with:", policyId, {}, {}, std::move(parameters)},
      std::move(reply));
}

void RecordingLocalSecurity::provisionServiceAccount(zv::Uuid credentialId,
                                                     platform::XpcReply<bool> reply) {
  // A truth value has no room for an error description, so withError and withFalse both reply
  // false here.
  switch (record({"provisionServiceAccountWithCredentialId:with:", credentialId, {}, {}, {}})) {
    case Answer::never:
      keep([reply] {});
      return;
    case Answer::withFalse:
    case Answer::withError:
      reply(false);
      return;
    case Answer::normally:
      reply(true);
      return;
  }
}

void RecordingLocalSecurity::provisionLocalUser(zv::Uuid policyId, std::string contract,
                                                ErrorReply reply) {
  // A single contract is stored as a list of one among the user contracts; the group request below
  // uses the group list. Tests can thus read both the single and the combined requests from the
  // same fields.
  answer({"provisionLocalUserWithPolicyId:contract:with:", policyId, {std::move(contract)}, {}, {}},
         std::move(reply));
}

void RecordingLocalSecurity::provisionLocalGroup(zv::Uuid policyId, std::string contract,
                                                 ErrorReply reply) {
  answer(
      {"provisionLocalGroupWithPolicyId:contract:with:", policyId, {}, {std::move(contract)}, {}},
      std::move(reply));
}

void RecordingLocalSecurity::answer(LocalSecurityCall call,
                                    platform::XpcReply<std::optional<platform::XpcError>> reply) {
  // record() has released the recorder's lock by the time it returns, which matters because keep()
  // and error() take the same non-recursive mutex.
  switch (record(std::move(call))) {
    case Answer::never:
      keep([reply] {});
      return;
    case Answer::withError:
      reply(error());
      return;
    // With an error reply there is no false to send, so withFalse counts as success and sends no
    // error.
    case Answer::withFalse:
    case Answer::normally:
      reply(std::nullopt);
      return;
  }
}

}  // namespace companions
