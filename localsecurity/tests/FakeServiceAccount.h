/*
 * Stands in for the service account in tests: what store() accepts lands in storedPassword, where
 * a test can read, preset or reset it, and storeAccepted decides whether the core daemon appears
 * to take a password.
 */
#pragma once

#include <optional>
#include <string>

#include "localsecurity/manager/ServiceAccount.h"

namespace localsecurity_test {

// A service account whose stored password the test holds: "exists" while one is stored.
class FakeServiceAccount final : public zv::localsecurity::ServiceAccount {
 public:
  const std::string& username() const override { return username_; }
  const zv::Uuid& guid() const override { return guid_; }
  const std::string& homeDirectory() const override { return home_; }
  const std::string& shell() const override { return shell_; }
  bool isValid() const override { return valid_; }
  void setValid(bool valid) override { valid_ = valid; }
  bool exists() override { return storedPassword.has_value(); }
  std::optional<std::string> password() override { return storedPassword; }
  // The fake keeps the password itself as its "encrypted" text.
  std::optional<StoredPassword> preparedForStore(const std::string& password) override {
    return StoredPassword{"HASH-OF-" + password, password};
  }
  // Gives back the text unchanged and always succeeds, so a password that cannot be decrypted is
  // not covered with this fake.
  std::optional<std::string> decrypted(const StoredPassword& password) override {
    return password.encrypted;
  }
  bool store(const StoredPassword& password) override {
    // A refusal leaves the password stored earlier in place, so a test that expects none must
    // reset it first.
    if (!storeAccepted) return false;
    storedPassword = password.encrypted;
    return true;
  }

  std::optional<std::string> storedPassword;
  bool storeAccepted = true;

 private:
  const std::string username_ = "_dravik";
  const zv::Uuid guid_ = *zv::Uuid::parse("13B284DD-9673-4F13-B4AE-F5BF428DB3C3");
  const std::string home_ = "/var/empty";
  const std::string shell_ = "/usr/bin/false";
  bool valid_ = false;
};

}  // namespace localsecurity_test
