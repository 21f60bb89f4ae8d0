/*
 * Reads the optional path of the copy action from its XML; the base reader runs last and its
 * result is what the caller gets.
 */
#include "enforcement/policy/actions/AllowCopyContract.h"

namespace qel {
namespace {

class AllowCopyContractType final : public ContractTypeOf<AllowCopyContract> {
 public:
  bool setPropertiesFromXmlDoc(const ContractXmlReader& xml,
                               XmlBasedContract& instance) const override {
    auto& action = as(instance);
    action.Path = xml.stringValue("Path");
    return ContractTypeDescriptor::setPropertiesFromXmlDoc(xml, instance);
  }
};

}  // namespace

const ContractTypeDescriptor& AllowCopyContract::type() {
  static const AllowCopyContractType type;
  return type;
}

}  // namespace qel
