/*
 * Fills a filter from its XML and answers whether the configured path exists. The descriptor's
 * reader sets FilePath before the base reader runs, and doesFilterApply later hands that text on
 * unchanged. Both parameters of doesFilterApply go unused, so the answer is the same for a process
 * and its parent.
 */
#include "enforcement/policy/filters/FileExistenceFilterContract.h"

#include "enforcement/policy/filters/FilterFacts.h"
#include "enforcement/policy/log/LogMessage.h"

namespace qel {
namespace {

class FileExistenceFilterContractType final : public ContractTypeOf<FileExistenceFilterContract> {
 public:
  bool setPropertiesFromXmlDoc(const ContractXmlReader& xml,
                               XmlBasedContract& instance) const override {
    auto& filter = as(instance);
    filter.FilePath = xml.stringValue("FilePath");
    return ContractTypeDescriptor::setPropertiesFromXmlDoc(xml, instance);
  }
};

}  // namespace

const ContractTypeDescriptor& FileExistenceFilterContract::type() {
  static const FileExistenceFilterContractType type;
  return type;
}

bool FileExistenceFilterContract::doesFilterApply(QELProcInfo&, bool) const {
  // An unset and an empty path both end here as no match, so the dereferences below have a value.
  if (!FilePath || FilePath->empty()) {
    logMessage(kLogError, stderr, "FilePath not defined for filter {}", ItemId);
    return false;
  }
  const bool exists = FilterFacts::pathExists(*FilePath);
  if (exists)
    logMessage(kLogTrace, stdout, "MATCH: File exists at path {} for filter {}", *FilePath, ItemId);
  else
    logMessage(kLogTrace, stdout, "NOMATCH: File does not exist at path {} for filter {}",
               *FilePath, ItemId);
  return exists;
}

}  // namespace qel
