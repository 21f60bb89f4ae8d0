/*
 * Declares a filter with no fields of its own beyond the shared base properties. make() either
 * returns a complete object or an XmlBasedContractError.
 */
#pragma once

#include <expected>
#include <string_view>

#include "base/contracts/model/ClientItemIdResolver.h"
#include "base/contracts/model/XmlBasedContract.h"
#include "base/contracts/model/XmlBasedContractError.h"
#include "base/xml/XmlDocument.h"

namespace zv {

// Filter evaluated by the enforcement framework alone; read for its name and id.
class CopyInstallFilterContract final : public ContractOf<CopyInstallFilterContract> {
 public:
  static constexpr std::string_view kTypeName = "CopyInstallFilterContract";
  static constexpr std::string_view kClientId = "6996B790-EDCB-417B-8C7A-78575E4C80AC";

  static std::expected<CopyInstallFilterContract, XmlBasedContractError> make(
      const XmlDocument& document, const ClientItemIdResolver& resolver);

 private:
  // Takes the base properties by value and moves them on, so the caller can give up its copy.
  explicit CopyInstallFilterContract(BaseProperties base) : ContractOf(std::move(base)) {}
};

}  // namespace zv
