#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/security/SecurityIdentifier.h"
#include "localsecurity/accounts/AccountFlags.h"

namespace zv::localsecurity {

// One local account as the daemon reports it: an immutable value, the account as it was when
// it was read.
class LocalAccount {
 public:
  virtual ~LocalAccount() = default;

  virtual const std::string& hostName() const = 0;
  virtual const std::string& machineName() const = 0;  // the computer name
  virtual const std::string& accountName() const = 0;  // the short name
  virtual const std::optional<std::string>& realName() const = 0;
  virtual const SecurityIdentifier& securityId() const = 0;
  virtual bool isBuiltIn() const = 0;
  virtual const std::optional<std::chrono::system_clock::time_point>& lastPasswordChange()
      const = 0;
  virtual AccountFlags flags() const = 0;
  // The last subauthority of the identifier, or its authority when it has none.
  std::int64_t relativeId() const {
    return static_cast<std::int64_t>(securityId().relativeIdentifier());
  }
};

class LocalUserAccount : public LocalAccount {};

class LocalGroupAccount : public LocalAccount {
 public:
  // The short names of the members, in the group's order.
  virtual const std::vector<std::string>& members() const = 0;
};

}  // namespace zv::localsecurity
