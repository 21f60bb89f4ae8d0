#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/contracts/model/ClientItemIdResolver.h"
#include "base/contracts/model/FilterContract.h"
#include "base/contracts/model/XmlBasedContractError.h"
#include "base/xml/XmlDocument.h"

namespace zv {

// Process filter: a file exists at `filePath`. The enforcement framework evaluates it, so it
// matches no file here.
class FileExistenceFilterContract final
    : public ContractOf<FileExistenceFilterContract, FilterContract> {
 public:
  static constexpr std::string_view kTypeName = "FileExistenceFilterContract";
  static constexpr std::string_view kClientId = "3A3AEA36-A186-4DE9-BECB-A12687B5704B";

  static std::expected<FileExistenceFilterContract, XmlBasedContractError> make(
      const XmlDocument& document, const ClientItemIdResolver& resolver);

  const std::string& filePath() const { return filePath_; }
  // Matched only by the enforcement framework: always false, with a log line.
  bool filterApplies(const std::filesystem::path& path) const override;

 private:
  explicit FileExistenceFilterContract(BaseProperties base) : ContractOf(std::move(base)) {}

  std::string filePath_;
};

}  // namespace zv
