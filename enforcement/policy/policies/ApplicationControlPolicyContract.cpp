/*
 * Builds an application-control policy, orders it among others and decides whether it applies to a
 * process. The descriptor first reads flags, priority and id lists from the XML, then turns each
 * id list into loaded items. Only after that second step do the filter lists used by
 * doesPolicyApply hold anything. Nothing here changes the policy once it is built.
 */
#include "enforcement/policy/policies/ApplicationControlPolicyContract.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "enforcement/policy/contracts/FilterMatchingLogic.h"
#include "enforcement/policy/records/QELProcInfo.h"

namespace qel {
namespace {

class ApplicationControlPolicyContractType final
    : public ContractTypeOf<ApplicationControlPolicyContract> {
 public:
  // Stores the references as ids only; loadAdditionalClientItems needs them filled before it runs.
  // The base reads last and its result is the one returned.
  bool setPropertiesFromXmlDoc(const ContractXmlReader& xml,
                               XmlBasedContract& instance) const override {
    auto& policy = as(instance);
    policy.AppliesToAllProcesses = xml.booleanValue("AppliesToAllProcesses");
    policy.EndsProcessing = xml.booleanValue("EndsProcessing");
    policy.EndsProcessingChild = xml.booleanValue("EndsProcessingChild");
    policy.Priority = xml.integerValue("Priority");
    policy.SendActionEvent = xml.booleanValue("SendActionEvent");
    policy.Stage2Processing = xml.booleanValue("Stage2Processing");
    policy.ApplicationActionIds = xml.arrayValue("ApplicationActionIds");
    policy.ChildApplicationActionIds = xml.arrayValue("ChildApplicationActionIds");
    policy.ManditoryFilterIds = xml.arrayValue("ManditoryFilterIds");
    policy.NegativeFileFilterIds = xml.arrayValue("NegativeFileFilterIds");
    policy.PositiveFileFilterIds = xml.arrayValue("PositiveFileFilterIds");
    return ContractTypeDescriptor::setPropertiesFromXmlDoc(xml, instance);
  }

  ReferenceLoad loadAdditionalClientItems(const ReferenceScope& scope,
                                          XmlBasedContract& instance) const override {
    auto& policy = as(instance);
    // Each pair names the ids to look up and the list that receives the items. A crossed pair
    // would still compile, and would for example turn negative filters into positive ones.
    auto loaded =
        loadReferences(scope, {{policy.ApplicationActionIds, policy.ApplicationActions},
                               {policy.ChildApplicationActionIds, policy.ChildApplicationActions},
                               {policy.ManditoryFilterIds, policy.ManditoryFilters},
                               {policy.NegativeFileFilterIds, policy.NegativeFileFilters},
                               {policy.PositiveFileFilterIds, policy.PositiveFileFilters}});
    // The result has three states: no value, false and true. Only a present false means references
    // are missing and is logged; the caller gets the state unchanged and must tell no value from
    // false.
    if (loaded && !*loaded)
      XmlBasedContract::log().error(
          "Policy {} ({}) was unable to get all referenced client items, can't use policy.",
          policy.Name.value_or("(null)"), policy.ItemId);
    return loaded;
  }
};

// Names in canonical composition, so that equivalent spellings compare equal; code point
// order is then the byte order of their UTF-8.
std::string composed(const std::string& text) {
  // If ICU reports a failure, here or while normalizing, the text is used as it stands, so
  // ordering goes on but equivalent spellings may then differ. As an example, "e" followed by
  // U+0301 and the single U+00E9 both come out as the bytes C3 A9.
  UErrorCode status = U_ZERO_ERROR;
  const auto* normalizer = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return text;
  const auto normalized = normalizer->normalize(icu::UnicodeString::fromUTF8(text), status);
  if (U_FAILURE(status)) return text;
  std::string result;
  normalized.toUTF8String(result);
  return result;
}

}  // namespace

const ContractTypeDescriptor& ApplicationControlPolicyContract::type() {
  static const ApplicationControlPolicyContractType type;
  return type;
}

// Priority 5 comes before 10 whatever the names; names are composed only on a tie. A missing name
// counts as empty and so sorts first. Two different policies can be equivalent, so a sort that
// must keep their given order has to be a stable one.
std::weak_ordering ApplicationControlPolicyContract::compare(
    const ApplicationControlPolicyContract& other) const {
  if (Priority != other.Priority) return Priority <=> other.Priority;
  const auto mine = composed(Name.value_or(""));
  const auto theirs = composed(other.Name.value_or(""));
  const int order = mine.compare(theirs);
  return order < 0   ? std::weak_ordering::less
         : order > 0 ? std::weak_ordering::greater
                     : std::weak_ordering::equivalent;
}

// Asks the trace log on every call; a loop over many policies should ask once and use the other
// overload.
bool ApplicationControlPolicyContract::doesPolicyApply(QELProcInfo& procInfo,
                                                       bool toParentProcess) const {
  return doesPolicyApply(procInfo, toParentProcess,
                         traceLog().isEnabled(platform::LogLevel::Debug));
}

bool ApplicationControlPolicyContract::doesPolicyApply(QELProcInfo& procInfo, bool toParentProcess,
                                                       bool traceSkipped) const {
  // The && chain stops at the first part that fails, so negative filters are asked only when the
  // others let the process through. For a policy without filters to apply, the positive call must
  // return true for its empty list and the negative call false; the last argument is what sets the
  // two calls apart.
  const bool applies =
      FilterMatchingLogic::doProcessMandatoryFilters(ManditoryFilters, procInfo, toParentProcess) &&
      FilterMatchingLogic::doProcessFilters(PositiveFileFilters, procInfo, toParentProcess, true) &&
      !FilterMatchingLogic::doProcessFilters(NegativeFileFilters, procInfo, toParentProcess, false);
  // Most policies do not apply to a launch: their line costs nothing unless it is written.
  if (!applies && traceSkipped) {
    // The first id is the process being judged, the last the one whose filters were asked. For pid
    // 200 with ppid 100, a parent check reads "process 200 (...) via process 100". Without file
    // information the path is empty.
    traceLog().debug(
        "Policy {} ({}) with priority {} does not apply to process {} ({}) via process {}",
        Name.value_or(""), ItemId, Priority, procInfo.pid,
        procInfo.fileInfo ? procInfo.fileInfo->path() : std::string(),
        toParentProcess ? procInfo.ppid : procInfo.pid);
  }
  return applies;
}

}  // namespace qel
