#include "enforcement/policy/filters/CodesignEntitlementsFilterContract.h"

namespace qel {
namespace {

class Type final : public ContractTypeOf<CodesignEntitlementsFilterContract> {
 public:
  bool setPropertiesFromXmlDoc(const ContractXmlReader& xml,
                               XmlBasedContract& instance) const override {
    auto& filter = as(instance);
    filter.entitlement = xml.stringValue("EntitlementName");
    return ContractTypeDescriptor::setPropertiesFromXmlDoc(xml, instance);
  }
};

}  // namespace

const ContractTypeDescriptor& CodesignEntitlementsFilterContract::type() {
  static const Type type;
  return type;
}

}  // namespace qel
