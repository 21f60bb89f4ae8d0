/*
 * Reads the approval type and the message of a command-line approval from XML, and supplies the
 * descriptor shared by its instances.
 */
#include "enforcement/policy/actions/CommandLineApprovalContract.h"

namespace qel {
namespace {

class CommandLineApprovalContractType final : public ContractTypeOf<CommandLineApprovalContract> {
 public:
  bool setPropertiesFromXmlDoc(const ContractXmlReader& xml,
                               XmlBasedContract& instance) const override {
    auto& action = as(instance);
    // Either element may be missing; its field is then left without a value and no error is raised
    // here.
    action.approvalTypeId = xml.stringValue("ApprovalTypeId");
    action.message = xml.stringValue("Message");
    return ContractTypeDescriptor::setPropertiesFromXmlDoc(xml, instance);
  }
};

}  // namespace

const ContractTypeDescriptor& CommandLineApprovalContract::type() {
  static const CommandLineApprovalContractType type;
  return type;
}

}  // namespace qel
