#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/config/xpc/LocalSecurityXPCProtocol.h"
#include "testing/companions/CompanionAnswer.h"

namespace companions {

// One request the local security daemon's stand-in received.
struct LocalSecurityCall {
  std::string operation;  // the wire name
  zv::Uuid id;            // the policy, or the credential for the service account
  std::vector<std::string> userContracts;
  std::vector<std::string> groupContracts;
  std::map<std::string, std::string> parameters;

  friend bool operator==(const LocalSecurityCall&, const LocalSecurityCall&) = default;
};

// The local security daemon as tests serve it: records every request and answers as told.
class RecordingLocalSecurity : public zv::LocalSecurityXPCProtocol,
                               public CallRecorder<LocalSecurityCall> {
 public:
  void localUserGroupInventory(zv::Uuid policyId) override;
  void provisionSecurity(zv::Uuid policyId, std::vector<std::string> userContracts,
                         std::vector<std::string> groupContracts,
                         platform::XpcReply<std::optional<platform::XpcError>> reply) override;
  void randomizePassword(zv::Uuid policyId, std::map<std::string, std::string> parameters,
                         platform::XpcReply<std::optional<platform::XpcError>> reply) override;
  void provisionServiceAccount(zv::Uuid credentialId, platform::XpcReply<bool> reply) override;
  void provisionLocalUser(zv::Uuid policyId, std::string contract, ErrorReply reply) override;
  void provisionLocalGroup(zv::Uuid policyId, std::string contract, ErrorReply reply) override;
  // Answered at once and not recorded, as the daemon answers it beside its work.
  void reportVersion(platform::XpcReply<std::string> reply) override { reply(kVersion); }

  static constexpr const char* kVersion = "0.0.0";

 private:
  void answer(LocalSecurityCall call, platform::XpcReply<std::optional<platform::XpcError>> reply);
};

}  // namespace companions
