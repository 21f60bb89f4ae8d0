#include "enforcement/policy/filters/DownloadSourceFilterContract.h"

#include "base/contracts/model/ContractValues.h"

namespace qel {
namespace {

class Type final : public ContractTypeOf<DownloadSourceFilterContract> {
 public:
  bool setPropertiesFromXmlDoc(const ContractXmlReader& xml,
                               XmlBasedContract& instance) const override {
    auto& filter = as(instance);
    filter.CompareOption = xml.integerValue("CompareOption");
    filter.ExistenceCheck = xml.booleanValue("ExistenceCheck");
    filter.Host = xml.stringValue("Host");
    if (filter.Host) filter.Host = zv::unicodeLowercase(*filter.Host);
    return ContractTypeDescriptor::setPropertiesFromXmlDoc(xml, instance);
  }
};

}  // namespace

const ContractTypeDescriptor& DownloadSourceFilterContract::type() {
  static const Type type;
  return type;
}

}  // namespace qel
