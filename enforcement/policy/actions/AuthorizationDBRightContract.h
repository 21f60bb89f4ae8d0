/*
 * Declares the action that names authorization rights, along with the constants and the shared
 * descriptor that identify its kind. The single right and the list are separate fields, so code
 * that needs the full set has to look at both.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enforcement/policy/contracts/ContractInterfaces.h"
#include "enforcement/policy/contracts/ContractTypeDescriptor.h"
#include "enforcement/policy/contracts/XmlBasedContract.h"

namespace qel {

// The authorization rights the action concerns: one, and a list.
class AuthorizationDBRightContract final : public XmlBasedContract,
                                           public IApplicationActionContract {
 public:
  static constexpr std::string_view kTypeName = "AuthorizationDBRightContract";
  static constexpr std::string_view kRootPath = "/AuthorizationDBRightContract/";
  static constexpr std::string_view kClientGuid = "{1a4c15d8-3480-432c-9aec-2cc26137af95}";
  static const ContractTypeDescriptor& type();
  const ContractTypeDescriptor& contractType() const override { return type(); }

  // Has no value when the XML has no such element.
  std::optional<std::string> right;
  std::vector<std::string> rights;
};

}  // namespace qel
