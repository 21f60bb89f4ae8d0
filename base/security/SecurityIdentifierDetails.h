#pragma once

#include <optional>
#include <string>

#include "base/security/SecurityIdentifier.h"
#include "platform/log/Logger.h"

namespace zv {

// The account behind a security identifier: its user name and its domain, and the machine's
// own identifier. Each value is looked up afresh on every call; a failed lookup is logged on
// the caller's logger, which must outlive the value.
class SecurityIdentifierDetails {
 public:
  SecurityIdentifierDetails(SecurityIdentifier securityIdentifier, const platform::Logger& logger)
      : securityIdentifier(std::move(securityIdentifier)), logger_(&logger) {}

  SecurityIdentifier securityIdentifier;

  std::string sidString() const { return securityIdentifier.stringValue(); }
  // The local user the identifier stands for, or nothing (logged).
  std::optional<std::string> username() const;
  // The computer name for a local account, else the directory domain; "Unknown" when neither
  // can be told.
  std::string domain() const;
  // The machine identifier's text form, or nothing.
  static std::optional<std::string> machineId();

 private:
  const platform::Logger* logger_;
};

}  // namespace zv
