/*
 * Declares a filter value that make() builds from an XML document or refuses with an
 * XmlBasedContractError. The entitlement text is then exposed read-only, and nothing declared here
 * tests a program against it.
 */
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/contracts/model/ClientItemIdResolver.h"
#include "base/contracts/model/XmlBasedContract.h"
#include "base/contracts/model/XmlBasedContractError.h"
#include "base/xml/XmlDocument.h"

namespace zv {

// Process filter: a program whose code signature carries the entitlement.
class CodesignEntitlementsFilterContract final
    : public ContractOf<CodesignEntitlementsFilterContract> {
 public:
  static constexpr std::string_view kTypeName = "CodesignEntitlementsFilterContract";
  static constexpr std::string_view kClientId = "545194CC-29B2-4475-B6CA-294A5D1B523C";

  static std::expected<CodesignEntitlementsFilterContract, XmlBasedContractError> make(
      const XmlDocument& document, const ClientItemIdResolver& resolver);

  const std::string& entitlement() const { return entitlement_; }

 private:
  // Private, so code outside the class has to use make(), where a failure can be returned.
  explicit CodesignEntitlementsFilterContract(BaseProperties base) : ContractOf(std::move(base)) {}

  std::string entitlement_;
};

}  // namespace zv
