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
  // A password as the core daemon keeps it: encrypted for the agent certificate, beside the
  // Base64 SHA-256 of its text. Nothing here is secret once it is made.
  struct StoredPassword {
    std::string hash;
    std::string encrypted;
  };
  // The password made ready for the core daemon; nothing (logged) when it cannot be.
  virtual std::optional<StoredPassword> preparedForStore(const std::string& password) = 0;
  // Stores a prepared password with the core daemon; false (logged) when it was not stored.
  virtual bool store(const StoredPassword& password) = 0;
  // The password a prepared one holds, read with the agent's key; the caller zeroes it.
  virtual std::optional<std::string> decrypted(const StoredPassword& password) = 0;
  // Both of the above.
  bool addToClientItemDatabase(const std::string& password) {
    const auto prepared = preparedForStore(password);
    return prepared && store(*prepared);
  }
};

}  // namespace zv::localsecurity
