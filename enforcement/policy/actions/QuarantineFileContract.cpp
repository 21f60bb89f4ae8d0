/*
 * Reads where a quarantined file should go: an explicit path, a flag for the default folder, or
 * both.
 */
#include "enforcement/policy/actions/QuarantineFileContract.h"

namespace qel {
namespace {

class QuarantineFileContractType final : public ContractTypeOf<QuarantineFileContract> {
 public:
  bool setPropertiesFromXmlDoc(const ContractXmlReader& xml,
                               XmlBasedContract& instance) const override {
    auto& action = as(instance);
    // The path is kept even when the flag is true; choosing between them is left to the code that
    // carries out the action.
    action.FilePath = xml.stringValue("FilePath");
    action.UseDefaultPath = xml.booleanValue("UseDefaultPath");
    return ContractTypeDescriptor::setPropertiesFromXmlDoc(xml, instance);
  }
};

}  // namespace

const ContractTypeDescriptor& QuarantineFileContract::type() {
  static const QuarantineFileContractType type;
  return type;
}

}  // namespace qel
