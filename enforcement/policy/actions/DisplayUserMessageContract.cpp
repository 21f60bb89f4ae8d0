/*
 * Reads a notification's title, text, display time and icon kind from XML, and supplies the
 * descriptor its instances share.
 */
#include "enforcement/policy/actions/DisplayUserMessageContract.h"

namespace qel {
namespace {

class DisplayUserMessageContractType final : public ContractTypeOf<DisplayUserMessageContract> {
 public:
  bool setPropertiesFromXmlDoc(const ContractXmlReader& xml,
                               XmlBasedContract& instance) const override {
    auto& action = as(instance);
    action.Message = xml.stringValue("Message");
    action.Title = xml.stringValue("Title");
    // Stored as read, without a range check; an absent element gives 0, the same as the field's
    // initial value.
    action.Timeout = xml.integerValue("Timeout");
    action.IconType = xml.integerValue("IconType");
    return ContractTypeDescriptor::setPropertiesFromXmlDoc(xml, instance);
  }
};

}  // namespace

const ContractTypeDescriptor& DisplayUserMessageContract::type() {
  static const DisplayUserMessageContractType type;
  return type;
}

}  // namespace qel
