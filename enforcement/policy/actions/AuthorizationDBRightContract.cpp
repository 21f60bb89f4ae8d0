/*
 * Reads a single right and a list of rights from separate XML elements into the action.
 */
#include "enforcement/policy/actions/AuthorizationDBRightContract.h"

namespace qel {
namespace {

class AuthorizationDBRightContractType final : public ContractTypeOf<AuthorizationDBRightContract> {
 public:
  bool setPropertiesFromXmlDoc(const ContractXmlReader& xml,
                               XmlBasedContract& instance) const override {
    auto& action = as(instance);
    // The two are read independently; the single right is not added to the list.
    action.right = xml.stringValue("Right");
    action.rights = xml.arrayValue("Rights");
    return ContractTypeDescriptor::setPropertiesFromXmlDoc(xml, instance);
  }
};

}  // namespace

const ContractTypeDescriptor& AuthorizationDBRightContract::type() {
  static const AuthorizationDBRightContractType type;
  return type;
}

}  // namespace qel
