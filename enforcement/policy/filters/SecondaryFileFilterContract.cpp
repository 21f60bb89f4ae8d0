#include "enforcement/policy/filters/SecondaryFileFilterContract.h"

#include "enforcement/policy/log/LogMessage.h"

namespace qel {
namespace {

class Type final : public ContractTypeOf<SecondaryFileFilterContract> {
 public:
  bool setPropertiesFromXmlDoc(const ContractXmlReader& xml,
                               XmlBasedContract& instance) const override {
    as(instance).FilterIds = xml.arrayValue("FilterIds");
    return ContractTypeDescriptor::setPropertiesFromXmlDoc(xml, instance);
  }

  ReferenceLoad loadAdditionalClientItems(const ReferenceScope& scope,
                                          XmlBasedContract& instance) const override {
    auto& filter = as(instance);
    auto loaded = loadReferences(scope, {{filter.FilterIds, filter.Filters}});
    if (loaded && !*loaded)
      logMessage(kLogError, stderr,
                 "Secondary File Filter {} ({}) was unable to get all referenced client items, "
                 "can't use filter.",
                 filter.Name.value_or("(null)"), filter.ItemId);
    return loaded;
  }
};

}  // namespace

const ContractTypeDescriptor& SecondaryFileFilterContract::type() {
  static const Type type;
  return type;
}

}  // namespace qel
