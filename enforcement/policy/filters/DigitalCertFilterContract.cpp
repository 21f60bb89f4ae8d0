#include "enforcement/policy/filters/DigitalCertFilterContract.h"

#include "base/contracts/model/ContractValues.h"

namespace qel {
namespace {

class Type final : public ContractTypeOf<DigitalCertFilterContract> {
 public:
  bool setPropertiesFromXmlDoc(const ContractXmlReader& xml,
                               XmlBasedContract& instance) const override {
    auto& filter = as(instance);
    filter.DigitalCertThumprints = xml.arrayValue("DigitalCertThumprints");
    // Asked silently first: most signer filters name thumbprints only.
    const auto nodes = xml.getNodes("SubjectName");
    if (nodes && !nodes->empty())
      filter.SubjectName = zv::unicodeLowercase(xml.stringValue("SubjectName").value_or(""));
    return ContractTypeDescriptor::setPropertiesFromXmlDoc(xml, instance);
  }
};

}  // namespace

const ContractTypeDescriptor& DigitalCertFilterContract::type() {
  static const Type type;
  return type;
}

}  // namespace qel
