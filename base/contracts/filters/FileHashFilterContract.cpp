/*
 * Loads the file hash filter from XML; no file is opened or hashed here.
 */
#include "base/contracts/filters/FileHashFilterContract.h"

#include "base/contracts/model/ContractReader.h"

namespace zv {

std::expected<FileHashFilterContract, XmlBasedContractError> FileHashFilterContract::make(
    const XmlDocument& document, const ClientItemIdResolver&) {
  const ContractReader reader(document, rootPath());
  auto base = reader.baseProperties();
  if (!base) return std::unexpected(base.error());
  FileHashFilterContract contract(std::move(*base));
  contract.isIncludeFilter_ = reader.booleanValue("IsIncludeFilter");
  // The hashes keep the letter case of the document, so code that compares them has to allow for
  // upper and lower case hex digits.
  contract.sha1Hashes_ = reader.arrayValue("Sha1Hashes");
  return contract;
}

bool FileHashFilterContract::filterApplies(const std::filesystem::path&) const {
  return invokedUnexpectedly(kTypeName);
}

}  // namespace zv
