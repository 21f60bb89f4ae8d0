/*
 * Reads a provisioned group from XML, first the plain values, then four account lists, and lastly
 * the base descriptor's part. Its single descriptor is created on the first call of type().
 */
#include "enforcement/policy/policies/ProvisionedUserGroupResourceContract.h"

namespace qel {
namespace {

class ProvisionedUserGroupResourceContractType final
    : public ContractTypeOf<ProvisionedUserGroupResourceContract> {
 public:
  bool setPropertiesFromXmlDoc(const ContractXmlReader& xml,
                               XmlBasedContract& instance) const override {
    auto& group = as(instance);
    group.accountDescription = xml.stringValue("AccountDescription");
    group.accountName = xml.stringValue("AccountName");
    group.exactMembership = xml.booleanValue("ExactMembership");
    group.includePrimaryUser = xml.booleanValue("IncludePrimaryUser");
    group.relativeId = xml.integerValue("RelativeId");
    // Built-in and provisioned accounts have separate parsers, each given the first node of that
    // name. Include and exclude lists are stored as read: an account named in both is not resolved
    // here.
    group.includeBuiltinUsers =
        BuiltInAccount::getBuiltInAccountsFromXMLNode(xml.getFirstNode("IncludeBuiltinUsers"));
    group.includeProvisionedUsers = QELProvisionedAccount::getProvisionedAccountsFromXMLNode(
        xml.getFirstNode("IncludeProvisionedUsers"));
    group.excludeBuiltinUsers =
        BuiltInAccount::getBuiltInAccountsFromXMLNode(xml.getFirstNode("ExcludeBuiltinUsers"));
    group.excludeProvisionedUsers = QELProvisionedAccount::getProvisionedAccountsFromXMLNode(
        xml.getFirstNode("ExcludeProvisionedUsers"));
    // The base's result decides the return value; the group's fields are already written when it
    // runs.
    return ContractTypeDescriptor::setPropertiesFromXmlDoc(xml, instance);
  }
};

}  // namespace

const ContractTypeDescriptor& ProvisionedUserGroupResourceContract::type() {
  static const ProvisionedUserGroupResourceContractType type;
  return type;
}

}  // namespace qel
