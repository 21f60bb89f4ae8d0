/*
 * Loads the file existence filter from XML; the path is stored as text and never checked on disk.
 */
#include "base/contracts/filters/FileExistenceFilterContract.h"

#include "base/contracts/model/ContractReader.h"

namespace zv {

std::expected<FileExistenceFilterContract, XmlBasedContractError> FileExistenceFilterContract::make(
    const XmlDocument& document, const ClientItemIdResolver&) {
  const ContractReader reader(document, rootPath());
  auto base = reader.baseProperties();
  if (!base) return std::unexpected(base.error());
  FileExistenceFilterContract contract(std::move(*base));
  contract.filePath_ = reader.textOrEmpty("FilePath");
  return contract;
}

// The false answer means that, as a mandatory sub-filter, this type makes a file specification
// filter reject the path.
bool FileExistenceFilterContract::filterApplies(const std::filesystem::path&) const {
  return invokedUnexpectedly(kTypeName);
}

}  // namespace zv
