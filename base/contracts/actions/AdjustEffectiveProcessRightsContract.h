/*
 * Declares the contract that carries the effective user and group id for a process. Instances come
 * from make, which reads the base properties, passes them to the private constructor and then sets
 * the ids.
 */
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "base/contracts/model/ClientItemIdResolver.h"
#include "base/contracts/model/XmlBasedContract.h"
#include "base/contracts/model/XmlBasedContractError.h"
#include "base/xml/XmlDocument.h"

namespace zv {

// Action: run the process with another effective user and group id.
class AdjustEffectiveProcessRightsContract final
    : public ContractOf<AdjustEffectiveProcessRightsContract> {
 public:
  static constexpr std::string_view kTypeName = "AdjustEffectiveProcessRightsContract";
  static constexpr std::string_view kClientId = "A447EF54-F4CB-424B-9A9E-162316C06968";

  static std::expected<AdjustEffectiveProcessRightsContract, XmlBasedContractError> make(
      const XmlDocument& document, const ClientItemIdResolver& resolver);

  std::int64_t eUid() const { return eUid_; }
  std::int64_t eGid() const { return eGid_; }

 private:
  explicit AdjustEffectiveProcessRightsContract(BaseProperties base)
      : ContractOf(std::move(base)) {}

  // Zero is also the id of root, so a zero alone doesn't show that an id was set.
  std::int64_t eUid_ = 0;
  std::int64_t eGid_ = 0;
};

}  // namespace zv
