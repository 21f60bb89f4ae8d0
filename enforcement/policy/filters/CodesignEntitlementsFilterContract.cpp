/*
 * Matches a process whose executable's code signature carries a named entitlement. The descriptor
 * class takes the name from the policy XML; doesFilterApply then goes from the process record to
 * its file, to the signature, to the entitlements property list, and looks the name up there. A
 * failure at any of these steps is logged and counts as no match.
 */
#include "enforcement/policy/filters/CodesignEntitlementsFilterContract.h"

#include "base/security/codesign/StaticCode.h"
#include "enforcement/policy/log/LogMessage.h"
#include "enforcement/policy/records/QELProcInfo.h"
#include "platform/plist/PropertyList.h"

namespace qel {
namespace {

class CodesignEntitlementsFilterContractType final
    : public ContractTypeOf<CodesignEntitlementsFilterContract> {
 public:
  // The result comes from the base call alone, so a missing EntitlementName is not reported here;
  // the filter then holds no name and can match nothing.
  bool setPropertiesFromXmlDoc(const ContractXmlReader& xml,
                               XmlBasedContract& instance) const override {
    auto& filter = as(instance);
    filter.entitlement = xml.stringValue("EntitlementName");
    return ContractTypeDescriptor::setPropertiesFromXmlDoc(xml, instance);
  }
};

}  // namespace

const ContractTypeDescriptor& CodesignEntitlementsFilterContract::type() {
  static const CodesignEntitlementsFilterContractType type;
  return type;
}

bool CodesignEntitlementsFilterContract::doesFilterApply(QELProcInfo& procInfo,
                                                         bool toParentProcess) const {
  logMessage(kLogTrace, stdout,
             "CodesignEntitlementsFilterContract - doesFilterApply: Evaluating filter {} for "
             "process {}",
             ItemId, procInfo.pid);
  // When asked about the parent, the answer is no match before any file is read.
  if (toParentProcess) {
    logMessage(kLogTrace, stdout,
               "NOMATCH: Codesign Entitlements filter {} does not apply to parent processes",
               ItemId);
    return false;
  }
  // The file record is dereferenced from here on, so a process without one has to leave first.
  if (!procInfo.fileInfo) {
    logMessage(kLogError, stderr, "Failed to find file info for Codesign Entitlements filter");
    return false;
  }
  const auto& path = procInfo.fileInfo->path();
  // Read from the signature in this process: a tool run inside the decision would hold the
  // launch for as long as it takes. The record's own file is read, whatever its path names now.
  const auto code = zv::StaticCode::createForFile(procInfo.fileInfo->readablePath(), path);
  // A file that yields no code object and one whose code has no entitlements end up the same: an
  // empty optional, and no match.
  const auto entitlements = code ? code->entitlements() : std::nullopt;
  if (!entitlements) {
    logMessage(kLogTrace, stdout,
               "NOMATCH: Codesign Entitlements filter {} does not apply because {} has no "
               "entitlements.",
               ItemId, path);
    return false;
  }
  const auto list = platform::parsePropertyList(*entitlements);
  // The order of the tests matters: the list is searched only if it parsed, and the name is
  // dereferenced only if the policy gave one. Finding an entry decides; its value is not read.
  if (list && entitlement && list->find(*entitlement) != nullptr) {
    logMessage(kLogTrace, stdout, "MATCH: Codesign Entitlement {} for filter {} applies to {}",
               *entitlement, ItemId, path);
    return true;
  }
  // The parse error can be read only when parsing failed, so the two reasons are logged apart. A
  // filter without a name also ends in the second message.
  if (!list)
    logMessage(kLogTrace, stdout,
               "NOMATCH: Codesign Entitlements filter {} does not apply to {} because of failure "
               "to serialize entitlements: {}.",
               ItemId, path, list.error());
  else
    logMessage(kLogTrace, stdout,
               "NOMATCH: Codesign Entitlements filter {} does not apply because {} does not have "
               "the required entitlement.",
               ItemId, path);
  return false;
}

}  // namespace qel
