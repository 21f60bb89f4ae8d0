#include "enforcement/policy/filters/FileOwnerUnixFilterContract.h"

namespace qel {
namespace {

class Type final : public ContractTypeOf<FileOwnerUnixFilterContract> {
 public:
  bool setPropertiesFromXmlDoc(const ContractXmlReader& xml,
                               XmlBasedContract& instance) const override {
    auto& filter = as(instance);
    filter.IsNegativeMatch = xml.booleanValue("IsNegativeMatch");
    filter.OwnerAccounts =
        BuiltInAccount::getBuiltInAccountsFromXMLNode(xml.getFirstNode("OwnerAccounts"));
    filter.GroupAccounts =
        BuiltInAccount::getBuiltInAccountsFromXMLNode(xml.getFirstNode("GroupAccounts"));
    return ContractTypeDescriptor::setPropertiesFromXmlDoc(xml, instance);
  }
};

}  // namespace

const ContractTypeDescriptor& FileOwnerUnixFilterContract::type() {
  static const Type type;
  return type;
}

}  // namespace qel
