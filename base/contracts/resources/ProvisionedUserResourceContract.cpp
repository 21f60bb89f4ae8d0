/*
 * Fills a user contract from its XML document, starting with the base properties that the
 * constructor needs. The randomization options are built last, because they repeat the relative
 * identifier and account name already read for the user.
 */
#include "base/contracts/resources/ProvisionedUserResourceContract.h"

#include <limits>

#include "base/contracts/model/ContractReader.h"
#include "base/contracts/xml/XmlChildNodes.h"

namespace zv {

namespace {

constexpr std::string_view kOptions = "InitialPasswordRandomizationOptions";

// Gives a path below the options element, such as
// "InitialPasswordRandomizationOptions/PasswordLength".
std::string option(std::string_view name) {
  return std::string(kOptions) + "/" + std::string(name);
}

}  // namespace

std::expected<ProvisionedUserResourceContract, XmlBasedContractError>
ProvisionedUserResourceContract::make(const XmlDocument& document, const ClientItemIdResolver&) {
  const ContractReader reader(document, rootPath());
  auto base = reader.baseProperties();
  if (!base) return std::unexpected(base.error());
  ProvisionedUserResourceContract contract(std::move(*base));
  contract.relativeId_ = reader.integerValue("RelativeId");
  contract.accountName_ = reader.textOrEmpty("AccountName");
  contract.accountDescription_ = reader.textOrEmpty("AccountDescription");
  // Kept optional, as are the two passwords below, whereas the other texts are read with
  // textOrEmpty.
  contract.accountFullName_ = reader.text("AccountFullName");
  const auto flags = reader.integerValue("AccountFlags");
  // The check has to precede the cast, which would silently wrap: 4294967297 would become 1.
  if (flags < std::numeric_limits<std::int32_t>::min() ||
      flags > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(XmlBasedContractError::invalidProperty("AccountFlags"));
  }
  contract.accountFlags_ = static_cast<std::int32_t>(flags);
  contract.password_ = reader.text("Password");
  contract.password2_ = reader.text("Password2");
  contract.passwordHash_ = reader.textOrEmpty("PasswordHash");

  const auto options = reader.firstNode(kOptions);
  // A missing and a childless element both leave the options unset, rather than set to values
  // nobody wrote.
  if (!options || childNodes(*options).empty()) return contract;
  // The five booleans are passed by position, so their order must follow the constructor's; the
  // compiler would not notice a swap.
  contract.initialPasswordRandomizationOptions_ = RandomizePasswordParameters(
      contract.relativeId_, contract.accountName_, reader.integerValue(option("PasswordLength")),
      reader.booleanValue(option("RequireChangeAuthorization")),
      reader.booleanValue(option("PasswordUseLowerCase")),
      reader.booleanValue(option("PasswordUseUpperCase")),
      reader.booleanValue(option("PasswordUseSymbols")),
      reader.booleanValue(option("PasswordUseNumbers")));
  return contract;
}

}  // namespace zv
