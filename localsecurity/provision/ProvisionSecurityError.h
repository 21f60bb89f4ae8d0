#pragma once

#include <cstdint>
#include <string>

namespace zv::localsecurity {

// Why one provisioned user or group was not brought into shape. The first six are the
// provisioning command's own; `userListUnreadable` refuses exact membership over a user list
// that cannot be trusted; `other` carries another part's error by its description.
struct ProvisionSecurityError {
  enum class Code {
    cannotProvisionServiceAccount,
    couldNotCreateLocalUser,
    couldNotCreateLocalGroup,
    userAccountNotFound,
    groupAccountNotFound,
    missingAgentCertificate,
    userListUnreadable,
    other,
  };

  Code code;
  std::string name;  // the account's name, or the description of `other`
  std::int64_t relativeId = 0;

  static ProvisionSecurityError other(std::string description) {
    return {Code::other, std::move(description), 0};
  }
  std::string description() const;
};

}  // namespace zv::localsecurity
