#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/contracts/model/ClientItemIdResolver.h"
#include "base/contracts/model/XmlBasedContract.h"
#include "base/contracts/model/XmlBasedContractError.h"
#include "base/xml/XmlDocument.h"

namespace zv {

// The name and id of any client item, whatever its root element: what the factory reads when
// the type does not matter. Not registered.
class BasicContract final : public ContractOf<BasicContract> {
 public:
  static constexpr std::string_view kTypeName = "BasicContract";
  static constexpr std::string_view kClientId = "00000000-0000-0000-0000-000000000000";
  static std::string rootPath() { return "/"; }

  // Reads "sdcac:Name" and "sdcac:ItemId" below the root element, else the unprefixed "Name"
  // and "ItemId" (the scheduled-command form); fails with the second attempt's error.
  static std::expected<BasicContract, XmlBasedContractError> make(const XmlDocument& document,
                                                                  std::string_view rootElementName);
  // As above below a root element named "BasicContract".
  static std::expected<BasicContract, XmlBasedContractError> make(
      const XmlDocument& document, const ClientItemIdResolver& resolver);

 private:
  explicit BasicContract(BaseProperties base) : ContractOf(std::move(base)) {}
};

}  // namespace zv
