/*
 * Declares a contract for provisioned users whose instances report, through contractType(), the
 * same descriptor that the static type() returns without an instance. The constants beside them
 * give the type's name, its XML root path and its client GUID.
 */
#pragma once

#include <string_view>

#include "enforcement/policy/contracts/ContractInterfaces.h"
#include "enforcement/policy/contracts/ContractTypeDescriptor.h"
#include "enforcement/policy/contracts/XmlBasedContract.h"

namespace qel {

// A provisioned user: only its name and id matter to the enforcement family.
class ProvisionedUserResourceContract final : public XmlBasedContract,
                                              public IProvisionedResourceContract {
 public:
  static constexpr std::string_view kTypeName = "ProvisionedUserResourceContract";
  static constexpr std::string_view kRootPath = "/ProvisionedUserResourceContract/";
  static constexpr std::string_view kClientGuid = "{2E1FF73B-8CD6-4B85-98AA-54D96E528E5F}";
  static const ContractTypeDescriptor& type();
  const ContractTypeDescriptor& contractType() const override { return type(); }
};

}  // namespace qel
