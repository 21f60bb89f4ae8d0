#pragma once

#include <optional>
#include <string>

namespace zv::localsecurity {

// The daemon's hidden local administrator, in whose name it changes other accounts'
// passwords: whether it exists and may be used, and its password.
class ServiceAccount {
 public:
  virtual ~ServiceAccount() = default;

  virtual const std::string& username() const = 0;
  // Whether the account is provisioned and its password stored; false in every new process.
  virtual bool isValid() const = 0;
  virtual void setValid(bool valid) = 0;
  // Whether the core daemon holds a password for the account.
  virtual bool exists() = 0;
  virtual std::optional<std::string> password() = 0;
};

// Stands in for the service account until the daemon provisions one: it has no password stored,
// so it never exists and is never valid, and every password change takes the way without it.
class StandInServiceAccount final : public ServiceAccount {
 public:
  const std::string& username() const override { return username_; }
  bool isValid() const override { return false; }
  void setValid(bool) override {}
  bool exists() override { return false; }
  std::optional<std::string> password() override { return std::nullopt; }

 private:
  const std::string username_ = "_dravik";
};

}  // namespace zv::localsecurity
