#pragma once

#include <functional>
#include <memory>
#include <string>

namespace zv {

// Whether a user name and password are right, as the agent's PAM service judges them
// (authentication and account checks). Each check stands alone and may take a while (a module
// may delay a wrong password); nothing is kept of the password.
class CredentialCheck {
 public:
  enum class Outcome { granted, refused };

  virtual ~CredentialCheck() = default;
  virtual Outcome check(const std::string& user, const std::string& password) = 0;
};

// Answers from a function: for tests of the callers that are not about PAM.
class ScriptedCredentialCheck final : public CredentialCheck {
 public:
  using Script = std::function<Outcome(const std::string& user, const std::string& password)>;
  explicit ScriptedCredentialCheck(Script script) : script_(std::move(script)) {}
  Outcome check(const std::string& user, const std::string& password) override {
    return script_(user, password);
  }

 private:
  Script script_;
};

}  // namespace zv
