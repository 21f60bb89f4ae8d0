/*
 * Fills a run-as action from its XML element, then hands over to the base descriptor, whose result
 * becomes the outcome of the whole read.
 */
#include "enforcement/policy/actions/RunAsUserContract.h"

namespace qel {
namespace {

class RunAsUserContractType final : public ContractTypeOf<RunAsUserContract> {
 public:
  bool setPropertiesFromXmlDoc(const ContractXmlReader& xml,
                               XmlBasedContract& instance) const override {
    auto& action = as(instance);
    action.username = xml.stringValue("Username");
    action.authenticatePassword = xml.booleanValue("AuthenticatePassword");
    action.promptDelay = static_cast<double>(xml.integerValue("PromptDelaySeconds"));
    return ContractTypeDescriptor::setPropertiesFromXmlDoc(xml, instance);
  }
};

}  // namespace

// The descriptor is built on the first call and shared by later ones.
const ContractTypeDescriptor& RunAsUserContract::type() {
  static const RunAsUserContractType type;
  return type;
}

}  // namespace qel
