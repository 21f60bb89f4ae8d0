#pragma once

#include <optional>
#include <string>

#include "base/security/SecurityIdentifier.h"

namespace zv {

// The account behind a security identifier: its user name and its domain, and the machine's
// own identifier. Each value is looked up afresh on every call.
struct SecurityIdentifierDetails {
  SecurityIdentifier securityIdentifier;

  std::string sidString() const { return securityIdentifier.stringValue(); }
  // The local user the identifier stands for, or nothing (logged).
  std::optional<std::string> username() const;
  // The computer name for a local account, else the directory domain; "Unknown" when neither
  // can be told.
  std::string domain() const;
  // The machine identifier's text form, or nothing.
  static std::optional<std::string> machineId();
};

}  // namespace zv
