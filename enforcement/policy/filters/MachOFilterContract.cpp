/*
 * Matches processes whose file is a Mach-O executable, provided the policy asks for file type 2.
 * The contract type reads that number from XML, and both launchKeys and doesFilterApply depend on
 * it. The two state the same condition in different forms, so a change to one needs the same
 * change in the other.
 */
#include "enforcement/policy/filters/MachOFilterContract.h"

#include "base/contracts/xml/XmlChildNodes.h"
#include "enforcement/policy/contracts/ContractValues.h"
#include "enforcement/policy/filters/FilterSubject.h"
#include "enforcement/policy/log/LogMessage.h"

namespace qel {
namespace {

class MachOFilterContractType final : public ContractTypeOf<MachOFilterContract> {
 public:
  bool setPropertiesFromXmlDoc(const ContractXmlReader& xml,
                               XmlBasedContract& instance) const override {
    // Without a FileType element of exactly two children, FileTypeCompare keeps its default 0 and
    // the filter matches nothing. A foreign resource id instead fails the load before the common
    // properties are read.
    auto& filter = as(instance);
    const auto nodes = xml.getNodes("FileType");
    if (nodes && !nodes->empty()) {
      const auto parts = zv::childNodes(nodes->front());
      if (parts.size() == 2) {
        const auto resource = zv::nodeText(parts[0]).value_or("");
        if (resource != MachOFilterContract::kFileTypeResourceId) {
          XmlBasedContract::log().error("Invalid resource type for Mach-O File Type: {}", resource);
          return false;
        }
        filter.FileTypeCompare = lenientInteger(zv::nodeText(parts[1]).value_or(""));
      }
    }
    return ContractTypeDescriptor::setPropertiesFromXmlDoc(xml, instance);
  }
};

}  // namespace

const ContractTypeDescriptor& MachOFilterContract::type() {
  static const MachOFilterContractType type;
  return type;
}

namespace {

// The key text must equal the one listed in launchKeys(). A process without a file, or with one
// that is not executable, yields an empty list rather than nullopt.
std::optional<std::vector<std::string>> executableTypeOf(QELProcInfo& subject) {
  if (!subject.fileInfo || !subject.fileInfo->isExecutable()) return std::vector<std::string>{};
  return std::vector<std::string>{"executable"};
}

}  // namespace

std::optional<LaunchKeys> MachOFilterContract::launchKeys() const {
  // Any other value can never match in doesFilterApply, so no launch needs to be tried against it.
  if (FileTypeCompare != 2) return LaunchKeys::never();
  return LaunchKeys{.reader = executableTypeOf, .keys = {"executable"}};
}

bool MachOFilterContract::doesFilterApply(QELProcInfo& procInfo, bool toParentProcess) const {
  const FilterSubject subject(procInfo, toParentProcess);
  if (!subject || subject.file() == nullptr) return false;
  QELFileInfo& file = *subject.file();
  if (FileTypeCompare == 2 && file.isExecutable()) {
    logMessage(kLogTrace, stdout,
               "MATCH: File {} is a mach executable and matches FileType ({}) definition in "
               "filter {}",
               file.path(), FileTypeCompare, ItemId);
    return true;
  }
  logMessage(kLogTrace, stdout,
             "NOMATCH: File {} did not match FileType ({}) definition in filter {}", file.path(),
             FileTypeCompare, ItemId);
  return false;
}

}  // namespace qel
