/*
 * Declares the action that carries an effective user id and group id, with the name, XML root path
 * and GUID that identify its kind. Code holding just the base class reaches the shared descriptor
 * through contractType(), which forwards to the static type().
 */
#pragma once

#include <cstdint>
#include <string_view>

#include "enforcement/policy/contracts/ContractInterfaces.h"
#include "enforcement/policy/contracts/ContractTypeDescriptor.h"
#include "enforcement/policy/contracts/XmlBasedContract.h"

namespace qel {

// Runs the process with other effective ids: the element's integer cut to 32 bits, 0 when absent.
class AdjustEffectiveProcessRightsContract final : public XmlBasedContract,
                                                   public IApplicationActionContract {
 public:
  static constexpr std::string_view kTypeName = "AdjustEffectiveProcessRightsContract";
  static constexpr std::string_view kRootPath = "/AdjustEffectiveProcessRightsContract/";
  static constexpr std::string_view kClientGuid = "{A447EF54-F4CB-424B-9A9E-162316C06968}";
  static const ContractTypeDescriptor& type();
  const ContractTypeDescriptor& contractType() const override { return type(); }

  // An explicit 0 and a missing element look the same here.
  std::uint32_t EUID = 0;
  std::uint32_t EGID = 0;
};

}  // namespace qel
