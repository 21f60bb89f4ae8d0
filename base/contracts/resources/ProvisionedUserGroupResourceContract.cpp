/*
 * Fills a group contract from its XML document. The base properties come first, since the
 * constructor needs them and their failure is the only one that make returns. The plain values and
 * the six member lists follow, each list found by a name put together from its kind and a fixed
 * suffix.
 */
#include "base/contracts/resources/ProvisionedUserGroupResourceContract.h"

#include "base/contracts/model/ContractReader.h"

namespace zv {

namespace {

// "Include" becomes "IncludeBuiltinUsers". A missing element gives an empty vector, the same
// result as an element without entries.
std::vector<BuiltinAccount> builtinList(const ContractReader& reader, std::string_view kind) {
  const auto list = reader.firstNode(std::string(kind) + "BuiltinUsers");
  return list ? BuiltinAccount::array(*list) : std::vector<BuiltinAccount>();
}

std::vector<ProvisionedAccount> provisionedList(const ContractReader& reader,
                                                std::string_view kind) {
  const auto list = reader.firstNode(std::string(kind) + "ProvisionedUsers");
  return list ? ProvisionedAccount::array(*list) : std::vector<ProvisionedAccount>();
}

}  // namespace

std::expected<ProvisionedUserGroupResourceContract, XmlBasedContractError>
ProvisionedUserGroupResourceContract::make(const XmlDocument& document,
                                           const ClientItemIdResolver&) {
  const ContractReader reader(document, rootPath());
  auto base = reader.baseProperties();
  if (!base) return std::unexpected(base.error());
  // The constructor is private, but make is a member and may fill the fields directly.
  ProvisionedUserGroupResourceContract contract(std::move(*base));
  contract.accountDescription_ = reader.textOrEmpty("AccountDescription");
  contract.accountName_ = reader.textOrEmpty("AccountName");
  contract.exactMembership_ = reader.booleanValue("ExactMembership");
  contract.includePrimaryUser_ = reader.booleanValue("IncludePrimaryUser");
  contract.relativeId_ = reader.integerValue("RelativeId");
  contract.includeBuiltinUsers_ = builtinList(reader, "Include");
  contract.includeProvisionedUsers_ = provisionedList(reader, "Include");
  contract.excludeBuiltinUsers_ = builtinList(reader, "Exclude");
  contract.excludeProvisionedUsers_ = provisionedList(reader, "Exclude");
  contract.ignoreBuiltinUsers_ = builtinList(reader, "Ignore");
  // The element read is "IgnoreProvisionedUsers", although the member is spelt without the "ed".
  contract.ignoreProvisionUsers_ = provisionedList(reader, "Ignore");
  return contract;
}

}  // namespace zv
