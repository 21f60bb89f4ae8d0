/*
 * Declares a contract that carries a list of filter ids but no match test; make() fills the list
 * and callers read it through filterIds().
 */
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "base/contracts/model/ClientItemIdResolver.h"
#include "base/contracts/model/XmlBasedContract.h"
#include "base/contracts/model/XmlBasedContractError.h"
#include "base/xml/XmlDocument.h"

namespace zv {

// Names further filters by id; the client item store follows them.
class SecondaryFileFilterContract final : public ContractOf<SecondaryFileFilterContract> {
 public:
  static constexpr std::string_view kTypeName = "SecondaryFileFilterContract";
  static constexpr std::string_view kClientId = "C3A23A31-5D75-44A3-B67F-E67BE607FF25";

  // Returns an error only when the base properties cannot be read; an empty id list is accepted.
  static std::expected<SecondaryFileFilterContract, XmlBasedContractError> make(
      const XmlDocument& document, const ClientItemIdResolver& resolver);

  // The reference points into the contract and must not outlive it.
  const std::vector<Uuid>& filterIds() const { return filterIds_; }

 private:
  explicit SecondaryFileFilterContract(BaseProperties base) : ContractOf(std::move(base)) {}

  std::vector<Uuid> filterIds_;
};

}  // namespace zv
