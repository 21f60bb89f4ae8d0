/*
 * Carries a single path from parsed XML to its readers: make() fills it once, and the accessor is
 * the only public view of it.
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

// Action: a target path to which copying is allowed.
class AllowCopyContract final : public ContractOf<AllowCopyContract> {
 public:
  static constexpr std::string_view kTypeName = "AllowCopyContract";
  static constexpr std::string_view kClientId = "17A4D9BF-5B33-413B-9541-4E5462561CF1";

  static std::expected<AllowCopyContract, XmlBasedContractError> make(
      const XmlDocument& document, const ClientItemIdResolver& resolver);

  const std::string& path() const { return path_; }

 private:
  // Private, so that make() can check the base properties for an error before any contract is
  // built from them.
  explicit AllowCopyContract(BaseProperties base) : ContractOf(std::move(base)) {}

  std::string path_;
};

}  // namespace zv
