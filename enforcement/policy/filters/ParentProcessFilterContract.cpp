/*
 * Applies a set of sub-filters to a process's parent instead of the process itself. While loading,
 * the contract type reads the sub-filter ids from XML and later resolves them to filters.
 * Evaluation then checks that the needed ancestors exist and runs the mandatory, include and
 * exclude lists in that order, stopping at the first that rules the process out.
 */
#include "enforcement/policy/filters/ParentProcessFilterContract.h"

#include "enforcement/policy/contracts/FilterMatchingLogic.h"
#include "enforcement/policy/log/LogMessage.h"
#include "enforcement/policy/records/QELProcInfo.h"

namespace qel {
namespace {

class ParentProcessFilterContractType final : public ContractTypeOf<ParentProcessFilterContract> {
 public:
  bool setPropertiesFromXmlDoc(const ContractXmlReader& xml,
                               XmlBasedContract& instance) const override {
    auto& filter = as(instance);
    filter.readSubFilterIds(xml);
    return ContractTypeDescriptor::setPropertiesFromXmlDoc(xml, instance);
  }

  ReferenceLoad loadAdditionalClientItems(const ReferenceScope& scope,
                                          XmlBasedContract& instance) const override {
    auto& filter = as(instance);
    auto loaded = filter.loadSubFilters(scope);
    // Only a definite false is logged here; a result holding no value is passed to the caller
    // without a line.
    if (loaded && !*loaded)
      logMessage(kLogError, stderr,
                 "Parent process filter {} ({}) was unable to get all referenced client items, "
                 "can't use filter.",
                 filter.Name.value_or("(null)"), filter.ItemId);
    return loaded;
  }
};

}  // namespace

const ContractTypeDescriptor& ParentProcessFilterContract::type() {
  static const ParentProcessFilterContractType type;
  return type;
}

bool ParentProcessFilterContract::doesFilterApply(QELProcInfo& procInfo,
                                                  bool toParentProcess) const {
  // Answered first, so a filter with three empty lists never matches, whatever the matching logic
  // says of an empty list.
  if (ManditoryFilters.empty() && IncludeFilters.empty() && ExcludeFilters.empty()) {
    logMessage(kLogTrace, stdout,
               "NOMATCH: Parent process filter {} has no subfilters to match on.", ItemId);
    return false;
  }
  if (!procInfo.hasParentProcInfo()) {
    logMessage(kLogTrace, stdout, "NOMATCH: Process id {} has no parent info for filter {}",
               procInfo.pid, ItemId);
    return false;
  }
  const auto parent = procInfo.getParentProcInfo();
  // With toParentProcess the sub-filters look one level further up. If process 30 has parent 20
  // and grandparent 10, they receive 20 with the flag set and so test 10, which must therefore
  // exist.
  if (toParentProcess && !parent->hasParentProcInfo()) {
    logMessage(kLogTrace, stdout, "NOMATCH: Process id {} has no parent info for filter {}",
               parent->pid, ItemId);
    return false;
  }
  if (!FilterMatchingLogic::doProcessMandatoryFilters(ManditoryFilters, *parent, toParentProcess)) {
    logMessage(kLogTrace, stdout,
               "NOMATCH: Parent process filter {} manditory filters do not match parent id {}",
               ItemId, parent->pid);
    return false;
  }
  if (!FilterMatchingLogic::doProcessFilters(IncludeFilters, *parent, toParentProcess, true)) {
    logMessage(kLogTrace, stdout,
               "NOMATCH: Parent process filter {} include filters do not match parent id {}",
               ItemId, parent->pid);
    return false;
  }
  // The sense is reversed here: a match among the excluded filters makes the whole filter fail.
  if (FilterMatchingLogic::doProcessFilters(ExcludeFilters, *parent, toParentProcess, false)) {
    logMessage(kLogTrace, stdout,
               "NOMATCH: Parent process filter {} exclude filters match parent id {}", ItemId,
               parent->pid);
    return false;
  }
  logMessage(kLogTrace, stdout, "MATCH: Parent process filter {} matches process {}", ItemId,
             parent->pid);
  return true;
}

}  // namespace qel
