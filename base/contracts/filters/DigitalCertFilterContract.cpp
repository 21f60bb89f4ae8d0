/*
 * Loads the certificate filter from XML and answers path queries without looking at the path.
 */
#include "base/contracts/filters/DigitalCertFilterContract.h"

#include "base/contracts/model/ContractReader.h"
#include "base/contracts/model/ContractValues.h"

namespace zv {

std::expected<DigitalCertFilterContract, XmlBasedContractError> DigitalCertFilterContract::make(
    const XmlDocument& document, const ClientItemIdResolver&) {
  const ContractReader reader(document, rootPath());
  auto base = reader.baseProperties();
  if (!base) return std::unexpected(base.error());
  DigitalCertFilterContract contract(std::move(*base));
  contract.digitalCertThumbprints_ = reader.arrayValue("DigitalCertThumbprints");
  // Lowercased once at load, so text compared with subjectName() must be lowercase too; the
  // thumbprints above get no such treatment.
  contract.subjectName_ = unicodeLowercase(reader.textOrEmpty("SubjectName"));
  return contract;
}

bool DigitalCertFilterContract::filterApplies(const std::filesystem::path&) const {
  return invokedUnexpectedly(kTypeName);
}

}  // namespace zv
