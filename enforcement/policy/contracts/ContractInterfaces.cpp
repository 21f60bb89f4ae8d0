/*
 * Supplies the answer of a filter type that does not override doesFilterApply: an error line and
 * no match.
 */
#include "enforcement/policy/contracts/ContractInterfaces.h"

#include "enforcement/policy/contracts/ContractTypeDescriptor.h"
#include "enforcement/policy/contracts/XmlBasedContract.h"
#include "enforcement/policy/log/LogMessage.h"

namespace qel {

bool IFilterContract::doesFilterApply(QELProcInfo&, bool) const {
  // The interface does not derive from XmlBasedContract, so this is a runtime cross-cast; if it
  // fails, the line shows empty names.
  const auto* contract = dynamic_cast<const XmlBasedContract*>(this);
  logMessage(kLogError, stderr, "NOMATCH: Filter {} ({}) has no matching rules",
             contract ? contract->ItemId : std::string(),
             contract ? std::string(contract->contractType().typeName()) : std::string());
  return false;
}

}  // namespace qel
