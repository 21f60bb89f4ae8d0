/*
 * Carries a variable name, a value and a compare option code from an XML document to whoever
 * evaluates them. make() is the way in and can fail; afterwards the accessors give read-only
 * access, and no environment lookup takes place in this class.
 */
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/contracts/model/ClientItemIdResolver.h"
#include "base/contracts/model/XmlBasedContract.h"
#include "base/contracts/model/XmlBasedContractError.h"
#include "base/xml/XmlDocument.h"

namespace zv {

// Process filter: compares an environment variable's value by the compare option code.
class EnvironmentVariableFilterContract final
    : public ContractOf<EnvironmentVariableFilterContract> {
 public:
  static constexpr std::string_view kTypeName = "EnvironmentVariableFilterContract";
  static constexpr std::string_view kClientId = "6203A28D-2898-447A-B22D-C278438575DE";

  static std::expected<EnvironmentVariableFilterContract, XmlBasedContractError> make(
      const XmlDocument& document, const ClientItemIdResolver& resolver);

  std::int64_t compareOption() const { return compareOption_; }
  const std::string& varName() const { return varName_; }
  const std::string& varValue() const { return varValue_; }

 private:
  explicit EnvironmentVariableFilterContract(BaseProperties base) : ContractOf(std::move(base)) {}

  // The zero only holds until make() overwrites it with the number read from the document.
  std::int64_t compareOption_ = 0;
  std::string varName_;
  std::string varValue_;
};

}  // namespace zv
