#pragma once

#include <string_view>

#include "enforcement/policy/contracts/ContractInterfaces.h"
#include "enforcement/policy/contracts/ContractTypeDescriptor.h"
#include "enforcement/policy/contracts/XmlBasedContract.h"

namespace qel {

// A scheduled command. Its XML carries its name and id unprefixed ("Name", "ItemId"), so a
// document with only the prefixed elements has no id and is refused.
class RemoteScheduledClientCommandContract final : public XmlBasedContract,
                                                   public IRemoteScheduledClientCommandContract {
 public:
  static constexpr std::string_view kTypeName = "RemoteScheduledClientCommandContract";
  static constexpr std::string_view kRootPath = "/RemoteScheduledClientCommandContract/";
  static constexpr std::string_view kClientGuid = "{34CCA521-6559-4F69-8741-1373B44D190E}";
  static const ContractTypeDescriptor& type();
  const ContractTypeDescriptor& contractType() const override { return type(); }
};

}  // namespace qel
