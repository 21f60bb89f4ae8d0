#pragma once

#include <optional>
#include <string>

#include "base/config/util/Uuid.h"

namespace zv::localsecurity {

// The daemon's hidden local administrator, in whose name it changes other accounts'
// passwords: whether it exists and may be used, and its password, which only the core
// daemon's client password store keeps (encrypted for the agent certificate).
class ServiceAccount {
 public:
  virtual ~ServiceAccount() = default;

  virtual const std::string& username() const = 0;
  // The client item under which the core daemon keeps the password.
  virtual const Uuid& guid() const = 0;
  virtual const std::string& homeDirectory() const = 0;
  virtual const std::string& shell() const = 0;
  // Whether the account is provisioned and its password stored; false in every new process.
  virtual bool isValid() const = 0;
  virtual void setValid(bool valid) = 0;
  // Whether the core daemon holds a password for the account; false (logged) when it cannot be
  // asked.
  virtual bool exists() = 0;
  // The password, decrypted afresh; the caller zeroes it after use.
  virtual std::optional<std::string> password() = 0;
  // Stores a new password with the core daemon; false when it was not stored.
  virtual bool addToClientItemDatabase(const std::string& password) = 0;
};

}  // namespace zv::localsecurity
