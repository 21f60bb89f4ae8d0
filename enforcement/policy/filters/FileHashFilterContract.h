#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "enforcement/policy/contracts/ContractInterfaces.h"
#include "enforcement/policy/contracts/ContractTypeDescriptor.h"
#include "enforcement/policy/contracts/XmlBasedContract.h"

namespace qel {

// Whether the executable's hash is listed (or, without IsIncludeFilter, is not). SHA-1 hashes
// in Base64 come first; otherwise the hashes of every algorithm, which "Hashes" lists per
// algorithm id, are pooled in one set and the algorithm ids dropped.
class FileHashFilterContract final : public XmlBasedContract, public IFilterContract {
 public:
  static constexpr std::string_view kTypeName = "FileHashFilterContract";
  static constexpr std::string_view kRootPath = "/FileHashFilterContract/";
  static constexpr std::string_view kClientGuid = "{99526A87-D112-4728-8853-42CC6FC38EA0}";
  static const ContractTypeDescriptor& type();
  const ContractTypeDescriptor& contractType() const override { return type(); }
  bool doesFilterApply(QELProcInfo& procInfo, bool toParentProcess) const override;
  std::optional<LaunchKeys> launchKeys() const override;

  bool IsIncludeFilter = false;
  std::vector<std::string> Sha1Hashes;
  std::optional<std::set<std::string>> algorithmIdHashes;
};

}  // namespace qel
