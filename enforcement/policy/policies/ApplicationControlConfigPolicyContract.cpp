/*
 * Fills the configuration policy from its XML through a descriptor of its own, built on the first
 * call of type() and shared afterwards. The policy's own elements are read first, then the base
 * descriptor takes over.
 */
#include "enforcement/policy/policies/ApplicationControlConfigPolicyContract.h"

namespace qel {
namespace {

class ApplicationControlConfigPolicyContractType final
    : public ContractTypeOf<ApplicationControlConfigPolicyContract> {
 public:
  bool setPropertiesFromXmlDoc(const ContractXmlReader& xml,
                               XmlBasedContract& instance) const override {
    auto& policy = as(instance);
    policy.Priority = xml.integerValue("Priority");
    policy.QuarantinePath = xml.stringValue("QuarantinePath");
    // Element and field names differ for the self-elevation values; the quoted text must match the
    // document.
    policy.SelfElevationEnabled = xml.booleanValue("AllowUserRequestedElevation");
    policy.SelfElevationMenuText = xml.stringValue("UserElevationStrings");
    policy.userElevationIncludePaths = xml.arrayValue("UserElevationIncludePaths");
    policy.jitOneTimeApprovalDuration = xml.integerValue("JITOneTimeDurationInMinutes");
    policy.pathExclusions = xml.arrayValue("PathExclusions");
    // Only the base's result is returned, so a false leaves an instance whose fields above are
    // already set.
    return ContractTypeDescriptor::setPropertiesFromXmlDoc(xml, instance);
  }
};

}  // namespace

const ContractTypeDescriptor& ApplicationControlConfigPolicyContract::type() {
  static const ApplicationControlConfigPolicyContractType type;
  return type;
}

}  // namespace qel
