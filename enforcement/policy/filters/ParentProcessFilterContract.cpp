#include "enforcement/policy/filters/ParentProcessFilterContract.h"

#include "enforcement/policy/log/LogMessage.h"

namespace qel {
namespace {

class Type final : public ContractTypeOf<ParentProcessFilterContract> {
 public:
  bool setPropertiesFromXmlDoc(const ContractXmlReader& xml,
                               XmlBasedContract& instance) const override {
    auto& filter = as(instance);
    filter.readSubFilterIds(xml);
    return ContractTypeDescriptor::setPropertiesFromXmlDoc(xml, instance);
  }

  ReferenceLoad loadAdditionalClientItems(const ReferenceScope& scope,
                                          XmlBasedContract& instance) const override {
    auto& filter = as(instance);
    auto loaded = filter.loadSubFilters(scope);
    if (loaded && !*loaded)
      logMessage(kLogError, stderr,
                 "Parent process filter {} ({}) was unable to get all referenced client items, "
                 "can't use filter.",
                 filter.Name.value_or("(null)"), filter.ItemId);
    return loaded;
  }
};

}  // namespace

const ContractTypeDescriptor& ParentProcessFilterContract::type() {
  static const Type type;
  return type;
}

}  // namespace qel
