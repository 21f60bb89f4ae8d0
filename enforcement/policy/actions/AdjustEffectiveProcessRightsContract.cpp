/*
 * Reads the effective user and group ids of the action from its XML element and supplies the one
 * descriptor that all instances share.
 */
#include "enforcement/policy/actions/AdjustEffectiveProcessRightsContract.h"

namespace qel {
namespace {

class AdjustEffectiveProcessRightsContractType final
    : public ContractTypeOf<AdjustEffectiveProcessRightsContract> {
 public:
  bool setPropertiesFromXmlDoc(const ContractXmlReader& xml,
                               XmlBasedContract& instance) const override {
    auto& action = as(instance);
    // The cast wraps modulo 2^32, so -2 is stored as 4294967294.
    action.EUID = static_cast<std::uint32_t>(xml.integerValue("EUID"));
    action.EGID = static_cast<std::uint32_t>(xml.integerValue("EGID"));
    return ContractTypeDescriptor::setPropertiesFromXmlDoc(xml, instance);
  }
};

}  // namespace

const ContractTypeDescriptor& AdjustEffectiveProcessRightsContract::type() {
  static const AdjustEffectiveProcessRightsContractType type;
  return type;
}

}  // namespace qel
