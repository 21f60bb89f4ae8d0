#include "enforcement/policy/filters/UserContextUnixFilterContract.h"

namespace qel {
namespace {

class Type final : public ContractTypeOf<UserContextUnixFilterContract> {
 public:
  bool setPropertiesFromXmlDoc(const ContractXmlReader& xml,
                               XmlBasedContract& instance) const override {
    auto& filter = as(instance);
    filter.IsAllRequired = xml.booleanValue("IsAllRequired");
    filter.IsNegativeMatch = xml.booleanValue("IsNegativeMatch");
    filter.BuiltinAccounts =
        BuiltInAccount::getBuiltInAccountsFromXMLNode(xml.getFirstNode("BuiltinAccounts"));
    filter.specificLocalAccountNames = xml.arrayValue("SpecificLocalAccountNames");
    filter.specificLocalGroupNames = xml.arrayValue("SpecificLocalGroupNames");
    filter.userContextFilterGroupEntries =
        UserContextFilterGroupEntry::getUserContextFilterGroupEntryFromXMLNode(
            xml.getFirstNode("DomainGroups"));
    return ContractTypeDescriptor::setPropertiesFromXmlDoc(xml, instance);
  }
};

}  // namespace

const ContractTypeDescriptor& UserContextUnixFilterContract::type() {
  static const Type type;
  return type;
}

}  // namespace qel
