/*
 * Represents a denial by its type alone: make() either returns a contract with its base properties
 * or the error met while reading them.
 */
#pragma once

#include <expected>
#include <string_view>

#include "base/contracts/model/ClientItemIdResolver.h"
#include "base/contracts/model/XmlBasedContract.h"
#include "base/contracts/model/XmlBasedContractError.h"
#include "base/xml/XmlDocument.h"

namespace zv {

// Action: deny the execution. The item carries nothing but its name and id.
class DenyExecuteContract final : public ContractOf<DenyExecuteContract> {
 public:
  static constexpr std::string_view kTypeName = "DenyExecuteContract";
  static constexpr std::string_view kClientId = "DB820BD7-1497-4265-B6BC-26D5E3F3A723";

  static std::expected<DenyExecuteContract, XmlBasedContractError> make(
      const XmlDocument& document, const ClientItemIdResolver& resolver);

 private:
  // Adds no state of its own; a new field would also have to be read in make().
  explicit DenyExecuteContract(BaseProperties base) : ContractOf(std::move(base)) {}
};

}  // namespace zv
