/*
 * Builds the JSON body of a password change request, reads it back and renders it as text for
 * people. The encrypted password passes through unchanged, while the provider id is converted
 * between a Uuid and its string form. Decoding stops at the first field that cannot be read, so a
 * request is constructed only from three good values.
 */
#include "base/contracts/resources/PasswordChangeRequest.h"

#include "base/config/util/StringHelpers.h"
#include "base/contracts/DataContract.h"

namespace zv {

namespace {

// toJson and fromJson share these keys, which keeps what is written readable again.
constexpr std::string_view kEncryptedPassword = "EncryptedPasswordBase64";
constexpr std::string_view kProvider = "EncryptionProviderItemId";
constexpr std::string_view kUserRid = "UserRid";

}  // namespace

const std::string& PasswordChangeRequest::typeNamespace() {
  // A function-local static is initialized once, even when several threads make the first call
  // together.
  static const std::string text =
      DataContract::agentNamespaceUrl("LocalSecurity/Services/Model/:PasswordChangeRequest");
  return text;
}

PasswordChangeRequest::PasswordChangeRequest(std::string encryptedPasswordBase64,
                                             const Uuid& encryptionProviderItemId,
                                             std::int64_t userRid)
    : encryptedPasswordBase64_(std::move(encryptedPasswordBase64)),
      encryptionProviderItemId_(encryptionProviderItemId),
      userRid_(userRid) {}

nlohmann::ordered_json PasswordChangeRequest::toJson() const {
  nlohmann::ordered_json json;
  // Inserted first because ordered_json writes its keys in insertion order.
  json[kDataContractTypeKey] = typeNamespace();
  json[kEncryptedPassword] = encryptedPasswordBase64_;
  json[kProvider] = encryptionProviderItemId_.uuidString();
  json[kUserRid] = userRid_;
  return json;
}

std::expected<PasswordChangeRequest, JsonDecodingError> PasswordChangeRequest::fromJson(
    const nlohmann::json& json) {
  auto password = JsonFields::string(json, kEncryptedPassword);
  if (!password) return std::unexpected(password.error());
  auto provider = JsonFields::uuid(json, kProvider);
  if (!provider) return std::unexpected(provider.error());
  // The identifier is taken as any integer that JsonFields accepts; no range is checked here.
  auto rid = JsonFields::integer(json, kUserRid);
  if (!rid) return std::unexpected(rid.error());
  return PasswordChangeRequest(std::move(*password), *provider, *rid);
}

std::string PasswordChangeRequest::description() const {
  PropertiesDescription properties;
  properties.add("namespace", typeNamespace())
      .add("encryptedPasswordBase64", encryptedPasswordBase64_)
      .add("encryptionProviderItemId", encryptionProviderItemId_.uuidString())
      .add("userRid", std::to_string(userRid_));
  // The heading brings its own line break, so the first property starts on a new line.
  return "Password Change Request\n" + properties.text();
}

}  // namespace zv
