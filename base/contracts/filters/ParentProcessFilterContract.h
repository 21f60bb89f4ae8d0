#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "base/contracts/model/ClientItemIdResolver.h"
#include "base/contracts/model/XmlBasedContract.h"
#include "base/contracts/model/XmlBasedContractError.h"
#include "base/xml/XmlDocument.h"

namespace zv {

// Process filter that applies other filters, named by id, to the parent process. The ids stay
// ids: the client item store fetches the filters they name.
class ParentProcessFilterContract final : public ContractOf<ParentProcessFilterContract> {
 public:
  static constexpr std::string_view kTypeName = "ParentProcessFilterContract";
  static constexpr std::string_view kClientId = "10013F11-60FE-4F06-B205-E82DDC7E8D8D";

  static std::expected<ParentProcessFilterContract, XmlBasedContractError> make(
      const XmlDocument& document, const ClientItemIdResolver& resolver);

  const std::vector<Uuid>& mandatoryFilterIds() const { return mandatoryFilterIds_; }
  const std::vector<Uuid>& excludeFilterIds() const { return excludeFilterIds_; }
  const std::vector<Uuid>& includeFilterIds() const { return includeFilterIds_; }

 private:
  explicit ParentProcessFilterContract(BaseProperties base) : ContractOf(std::move(base)) {}

  std::vector<Uuid> mandatoryFilterIds_;
  std::vector<Uuid> excludeFilterIds_;
  std::vector<Uuid> includeFilterIds_;
};

}  // namespace zv
