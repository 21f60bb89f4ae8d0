#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/contracts/model/ClientItemIdResolver.h"
#include "base/contracts/model/XmlBasedContract.h"
#include "base/contracts/model/XmlBasedContractError.h"
#include "base/contracts/resources/RandomizePasswordParameters.h"
#include "base/xml/XmlDocument.h"

namespace zv {

// One local user that the local security daemon provisions: name, description, flags, password
// material as the server wrote it, and the options for randomizing its first password.
class ProvisionedUserResourceContract final : public ContractOf<ProvisionedUserResourceContract> {
 public:
  static constexpr std::string_view kTypeName = "ProvisionedUserResourceContract";
  static constexpr std::string_view kClientId = "2E1FF73B-8CD6-4B85-98AA-54D96E528E5F";

  // Fails for a bad item id or name, and for account flags outside the 32-bit range, which no
  // account can carry (invalidProperty "AccountFlags").
  static std::expected<ProvisionedUserResourceContract, XmlBasedContractError> make(
      const XmlDocument& document, const ClientItemIdResolver& resolver);

  std::int64_t relativeId() const { return relativeId_; }
  const std::string& accountName() const { return accountName_; }
  const std::string& accountDescription() const { return accountDescription_; }
  const std::optional<std::string>& accountFullName() const { return accountFullName_; }
  std::int32_t accountFlags() const { return accountFlags_; }
  const std::optional<std::string>& password() const { return password_; }
  const std::optional<std::string>& password2() const { return password2_; }
  const std::string& passwordHash() const { return passwordHash_; }
  // None when the element is missing or empty. The length is taken as written, unchecked.
  const std::optional<RandomizePasswordParameters>& initialPasswordRandomizationOptions() const {
    return initialPasswordRandomizationOptions_;
  }

 private:
  explicit ProvisionedUserResourceContract(BaseProperties base) : ContractOf(std::move(base)) {}

  std::int64_t relativeId_ = 0;
  std::string accountName_;
  std::string accountDescription_;
  std::optional<std::string> accountFullName_;
  std::int32_t accountFlags_ = 0;
  std::optional<std::string> password_;
  std::optional<std::string> password2_;
  std::string passwordHash_;
  std::optional<RandomizePasswordParameters> initialPasswordRandomizationOptions_;
};

}  // namespace zv
