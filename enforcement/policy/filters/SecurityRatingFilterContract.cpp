#include "enforcement/policy/filters/SecurityRatingFilterContract.h"

namespace qel {
namespace {

class Type final : public ContractTypeOf<SecurityRatingFilterContract> {
 public:
  bool setPropertiesFromXmlDoc(const ContractXmlReader& xml,
                               XmlBasedContract& instance) const override {
    auto& filter = as(instance);
    filter.SecurityRatingSystemId = xml.stringValue("SecurityRatingSystemId");
    filter.RatingLevel = xml.integerValue("RatingLevel");
    filter.Timeout = xml.integerValue("Timeout");
    filter.TimeoutResult = xml.integerValue("TimeoutResult");
    filter.FailureResult = xml.integerValue("FailureResult");
    return ContractTypeDescriptor::setPropertiesFromXmlDoc(xml, instance);
  }
};

}  // namespace

const ContractTypeDescriptor& SecurityRatingFilterContract::type() {
  static const Type type;
  return type;
}

}  // namespace qel
