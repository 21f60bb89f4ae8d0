/*
 * Reads the texts, type and options of a message window from XML, including an optional
 * authenticator configuration.
 */
#include "enforcement/policy/actions/DisplayAdvancedMessageContract.h"

namespace qel {
namespace {

class DisplayAdvancedMessageContractType final
    : public ContractTypeOf<DisplayAdvancedMessageContract> {
 public:
  bool setPropertiesFromXmlDoc(const ContractXmlReader& xml,
                               XmlBasedContract& instance) const override {
    auto& action = as(instance);
    action.approvalTypeId = xml.stringValue("ApprovalTypeId");
    action.message = xml.stringValue("Message");
    action.title = xml.stringValue("Title");
    // The number drives the header's predicates: 2 shows the justification box and waits on the
    // prompt, while 3 shows the box and denies at once.
    action.messageType = xml.integerValue("MessageType");
    action.offlineApprovalFallbackAllowed = xml.booleanValue("OfflineApprovalFallbackAllowed");
    // Silent when absent: most messages ask for no authentication.
    const auto nodes = xml.getNodes("AuthenticatorConfiguration");
    // Both checks are needed, since front() on an empty list is undefined; further nodes after the
    // first are ignored.
    if (nodes && !nodes->empty())
      action.authenticatorConfiguration =
          QELAuthenticatorConfiguration::initWithXmlNode(nodes->front());
    return ContractTypeDescriptor::setPropertiesFromXmlDoc(xml, instance);
  }
};

}  // namespace

const ContractTypeDescriptor& DisplayAdvancedMessageContract::type() {
  static const DisplayAdvancedMessageContractType type;
  return type;
}

}  // namespace qel
