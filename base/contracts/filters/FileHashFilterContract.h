#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/contracts/model/ClientItemIdResolver.h"
#include "base/contracts/model/FilterContract.h"
#include "base/contracts/model/XmlBasedContractError.h"
#include "base/xml/XmlDocument.h"

namespace zv {

// Filter on a file's SHA-1 hashes, evaluated by the enforcement framework; hashes are kept as
// written.
class FileHashFilterContract final : public ContractOf<FileHashFilterContract, FilterContract> {
 public:
  static constexpr std::string_view kTypeName = "FileHashFilterContract";
  static constexpr std::string_view kClientId = "99526A87-D112-4728-8853-42CC6FC38EA0";

  static std::expected<FileHashFilterContract, XmlBasedContractError> make(
      const XmlDocument& document, const ClientItemIdResolver& resolver);

  bool isIncludeFilter() const { return isIncludeFilter_; }
  const std::vector<std::string>& sha1Hashes() const { return sha1Hashes_; }
  // Matched only by the enforcement framework: always false, with a log line.
  bool filterApplies(const std::filesystem::path& path) const override;

 private:
  explicit FileHashFilterContract(BaseProperties base) : ContractOf(std::move(base)) {}

  bool isIncludeFilter_ = false;
  std::vector<std::string> sha1Hashes_;
};

}  // namespace zv
