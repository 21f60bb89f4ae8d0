#include "enforcement/policy/filters/CommandlineFilterContract.h"

namespace qel {
namespace {

class Type final : public ContractTypeOf<CommandlineFilterContract> {
 public:
  bool setPropertiesFromXmlDoc(const ContractXmlReader& xml,
                               XmlBasedContract& instance) const override {
    auto& filter = as(instance);
    filter.Commandline = xml.stringValue("Commandline");
    filter.Option = xml.integerValue("Option");
    return ContractTypeDescriptor::setPropertiesFromXmlDoc(xml, instance);
  }
};

}  // namespace

const ContractTypeDescriptor& CommandlineFilterContract::type() {
  static const Type type;
  return type;
}

}  // namespace qel
