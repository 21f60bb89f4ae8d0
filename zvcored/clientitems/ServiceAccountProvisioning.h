#pragma once

#include <expected>
#include <string>

#include "base/config/util/Uuid.h"

namespace zv {

// How the policy cycle asks for the agent's service account once an agent-configuration policy
// was applied: the local security daemon provisions it with the policy's credential.
class ServiceAccountProvisioning {
 public:
  // Why the request could not be made or answered.
  struct Error {
    std::string description;
    // The daemon did not answer within the request's time limit.
    bool timedOut = false;
  };

  virtual ~ServiceAccountProvisioning() = default;
  // True when the account exists and is ready for Secure Token support. The zero GUID stands
  // for a policy that names no credential.
  virtual std::expected<bool, Error> provisionServiceAccount(const Uuid& credentialId) = 0;
};

}  // namespace zv
