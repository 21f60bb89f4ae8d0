/*
 * Reads the justification question from XML and supplies the shared descriptor for this kind of
 * action.
 */
#include "enforcement/policy/actions/CommandLineJustificationContract.h"

namespace qel {
namespace {

class CommandLineJustificationContractType final
    : public ContractTypeOf<CommandLineJustificationContract> {
 public:
  bool setPropertiesFromXmlDoc(const ContractXmlReader& xml,
                               XmlBasedContract& instance) const override {
    auto& action = as(instance);
    // A missing element leaves no question and is not reported here, so users of the field must
    // check it.
    action.question = xml.stringValue("Question");
    return ContractTypeDescriptor::setPropertiesFromXmlDoc(xml, instance);
  }
};

}  // namespace

const ContractTypeDescriptor& CommandLineJustificationContract::type() {
  static const CommandLineJustificationContractType type;
  return type;
}

}  // namespace qel
