/*
 * Declares a contract that adds no data to its base properties and no match test of its own.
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
class PrivilegedExecutableFilterContract final
    : public ContractOf<PrivilegedExecutableFilterContract> {
 public:
  static constexpr std::string_view kTypeName = "PrivilegedExecutableFilterContract";
  static constexpr std::string_view kClientId = "DCA073DA-64BB-4008-BA3F-D444B7193080";

  // Callers start here because the constructor is private; the resolver parameter keeps the
  // signature the other contracts have.
  static std::expected<PrivilegedExecutableFilterContract, XmlBasedContractError> make(
      const XmlDocument& document, const ClientItemIdResolver& resolver);

 private:
  // Private, so that a contract is built only from base properties that were read successfully.
  explicit PrivilegedExecutableFilterContract(BaseProperties base) : ContractOf(std::move(base)) {}
};

}  // namespace zv
