#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "base/config/util/Uuid.h"
#include "base/contracts/DataContract.h"
#include "base/contracts/model/JsonDecoding.h"

namespace zv {

// The body by which the local security daemon asks the server to authorize a password change:
// the new password encrypted for the server, the encryption provider's item id and the
// account's relative identifier.
class PasswordChangeRequest final : public DataContract {
 public:
  // The agent data-contract namespace followed by
  // "LocalSecurity/Services/Model/:PasswordChangeRequest"; written as "$type", never read.
  static const std::string& typeNamespace();

  PasswordChangeRequest(std::string encryptedPasswordBase64, const Uuid& encryptionProviderItemId,
                        std::int64_t userRid);

  // "$type", "EncryptedPasswordBase64", "EncryptionProviderItemId" (upper case) and "UserRid",
  // in that order.
  nlohmann::ordered_json toJson() const;
  // The three value keys are required; "$type" is ignored, whatever it says.
  static std::expected<PasswordChangeRequest, JsonDecodingError> fromJson(
      const nlohmann::json& json);

  // "Password Change Request", then one "name: value" line per field.
  std::string description() const;

  const std::string& dataContractNamespace() const override { return typeNamespace(); }
  const std::string& encryptedPasswordBase64() const { return encryptedPasswordBase64_; }
  const Uuid& encryptionProviderItemId() const { return encryptionProviderItemId_; }
  std::int64_t userRid() const { return userRid_; }

 private:
  std::string encryptedPasswordBase64_;
  Uuid encryptionProviderItemId_;
  std::int64_t userRid_;
};

}  // namespace zv
