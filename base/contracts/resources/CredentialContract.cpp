/*
 * Converts a user name and its encrypted password to and from JSON, carrying the password as text
 * without decoding or decrypting it.
 */
#include "base/contracts/resources/CredentialContract.h"

namespace zv {

namespace {

// Reading and writing share these keys, so changing one changes both directions.
constexpr std::string_view kUserName = "UserName";
constexpr std::string_view kPassword = "PasswordBase64Cms";

}  // namespace

const std::string& CredentialContract::typeNamespace() {
  // Built once, on the first call, so the returned reference stays valid for later callers.
  static const std::string text = DataContract::agentNamespaceUrl("Security/:CredentialContract");
  return text;
}

CredentialContract::CredentialContract(std::string username, std::string encryptedPasswordBase64)
    : username_(std::move(username)), passwordBase64_(std::move(encryptedPasswordBase64)) {}

std::expected<CredentialContract, JsonDecodingError> CredentialContract::fromJson(
    const nlohmann::json& json) {
  // The first unreadable field ends the decoding, so when both are bad the error is the user
  // name's.
  auto username = JsonFields::string(json, kUserName);
  if (!username) return std::unexpected(username.error());
  auto password = JsonFields::string(json, kPassword);
  if (!password) return std::unexpected(password.error());
  return CredentialContract(std::move(*username), std::move(*password));
}

nlohmann::ordered_json CredentialContract::toJson() const {
  nlohmann::ordered_json json;
  json[kUserName] = username_;
  json[kPassword] = passwordBase64_;
  return json;
}

}  // namespace zv
