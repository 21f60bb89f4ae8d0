/*
 * Declares the action that allows a copy, with its identifying constants and an optional path. Its
 * kind is found through contractType(), which returns the same descriptor as the static type().
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "enforcement/policy/contracts/ContractInterfaces.h"
#include "enforcement/policy/contracts/ContractTypeDescriptor.h"
#include "enforcement/policy/contracts/XmlBasedContract.h"

namespace qel {

// Lets a copy or install proceed.
class AllowCopyContract final : public XmlBasedContract, public IApplicationActionContract {
 public:
  static constexpr std::string_view kTypeName = "AllowCopyContract";
  static constexpr std::string_view kRootPath = "/AllowCopyContract/";
  static constexpr std::string_view kClientGuid = "{17A4D9BF-5B33-413B-9541-4E5462561CF1}";
  static const ContractTypeDescriptor& type();
  const ContractTypeDescriptor& contractType() const override { return type(); }

  // Empty when the element is absent, which differs from a present but empty string.
  std::optional<std::string> Path;
};

}  // namespace qel
