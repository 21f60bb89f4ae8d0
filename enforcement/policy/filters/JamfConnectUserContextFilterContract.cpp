#include "enforcement/policy/filters/JamfConnectUserContextFilterContract.h"

namespace qel {
namespace {

class Type final : public ContractTypeOf<JamfConnectUserContextFilterContract> {
 public:
  bool setPropertiesFromXmlDoc(const ContractXmlReader& xml,
                               XmlBasedContract& instance) const override {
    as(instance).groupIdAndNames =
        JamfConnectGroupIdAndName::getJamfConnectGroupIdAndNameFromXMLNode(
            xml.getFirstNode("GroupIdAndNames"));
    return ContractTypeDescriptor::setPropertiesFromXmlDoc(xml, instance);
  }
};

}  // namespace

const ContractTypeDescriptor& JamfConnectUserContextFilterContract::type() {
  static const Type type;
  return type;
}

}  // namespace qel
