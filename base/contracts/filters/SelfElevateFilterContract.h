#pragma once

#include <expected>
#include <string_view>

#include "base/contracts/model/ClientItemIdResolver.h"
#include "base/contracts/model/XmlBasedContract.h"
#include "base/contracts/model/XmlBasedContractError.h"
#include "base/xml/XmlDocument.h"

namespace zv {

// A filter kind the agent no longer evaluates; read for its name and id so that the item still
// has a contract.
class SelfElevateFilterContract final : public ContractOf<SelfElevateFilterContract> {
 public:
  static constexpr std::string_view kTypeName = "SelfElevateFilterContract";
  static constexpr std::string_view kClientId = "07E13F7A-B916-4F4E-8BA5-6DC72A3D29BA";

  static std::expected<SelfElevateFilterContract, XmlBasedContractError> make(
      const XmlDocument& document, const ClientItemIdResolver& resolver);

  // Always false, with a line saying so.
  bool filterApplies() const;

 private:
  explicit SelfElevateFilterContract(BaseProperties base) : ContractOf(std::move(base)) {}
};

}  // namespace zv
