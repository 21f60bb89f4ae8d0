#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "base/contracts/DataContract.h"
#include "base/contracts/model/JsonDecoding.h"

namespace zv {

// The credentials of an account the agent provisions, as the server's credentials reply holds
// them: the user name and the password encrypted for the agent certificate. The record's type
// string stays in the value; its JSON form has no "$type".
class CredentialContract final : public DataContract {
 public:
  // The agent data-contract namespace followed by "Security/:CredentialContract".
  static const std::string& typeNamespace();

  CredentialContract(std::string username, std::string encryptedPasswordBase64);

  // Reads "UserName" and "PasswordBase64Cms", both required strings; other keys are ignored.
  static std::expected<CredentialContract, JsonDecodingError> fromJson(const nlohmann::json& json);
  // Exactly "UserName" and "PasswordBase64Cms".
  nlohmann::ordered_json toJson() const;

  const std::string& dataContractNamespace() const override { return typeNamespace(); }
  const std::string& username() const { return username_; }
  const std::string& passwordBase64() const { return passwordBase64_; }

  friend bool operator==(const CredentialContract& a, const CredentialContract& b) {
    return a.username_ == b.username_ && a.passwordBase64_ == b.passwordBase64_;
  }

 private:
  std::string username_;
  std::string passwordBase64_;
};

}  // namespace zv
