#include "enforcement/policy/filters/FileExistenceFilterContract.h"

namespace qel {
namespace {

class Type final : public ContractTypeOf<FileExistenceFilterContract> {
 public:
  bool setPropertiesFromXmlDoc(const ContractXmlReader& xml,
                               XmlBasedContract& instance) const override {
    auto& filter = as(instance);
    filter.FilePath = xml.stringValue("FilePath");
    return ContractTypeDescriptor::setPropertiesFromXmlDoc(xml, instance);
  }
};

}  // namespace

const ContractTypeDescriptor& FileExistenceFilterContract::type() {
  static const Type type;
  return type;
}

}  // namespace qel
