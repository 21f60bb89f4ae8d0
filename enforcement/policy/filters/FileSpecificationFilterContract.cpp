#include "enforcement/policy/filters/FileSpecificationFilterContract.h"

#include "base/contracts/model/ContractValues.h"
#include "enforcement/policy/log/LogMessage.h"

namespace qel {
namespace {

class Type final : public ContractTypeOf<FileSpecificationFilterContract> {
 public:
  bool setPropertiesFromXmlDoc(const ContractXmlReader& xml,
                               XmlBasedContract& instance) const override {
    auto& filter = as(instance);
    filter.DriveTypes = xml.integerValue("DriveTypes");
    filter.FilePath = xml.stringValue("FilePath");
    if (filter.FilePath) {
      auto& path = *filter.FilePath;
      path = zv::unicodeLowercase(path);
      if (!path.empty() && path.front() != '(' && path.back() != '/' && path.back() != '\\')
        path.push_back('/');
    }
    filter.FileSpec = xml.stringValue("FileSpec");
    if (filter.FileSpec) filter.FileSpec = zv::unicodeLowercase(*filter.FileSpec);
    filter.IncludeHidden = xml.booleanValue("IncludeHidden");
    filter.IncludeReparse = xml.booleanValue("IncludeReparse");
    filter.IncludeSubdirectories = xml.booleanValue("IncludeSubdirectories");
    filter.IncludeSystem = xml.booleanValue("IncludeSystem");
    filter.IncludeSystemReparse = xml.booleanValue("IncludeSystemReparse");
    filter.readSubFilterIds(xml);
    return ContractTypeDescriptor::setPropertiesFromXmlDoc(xml, instance);
  }

  ReferenceLoad loadAdditionalClientItems(const ReferenceScope& scope,
                                          XmlBasedContract& instance) const override {
    auto& filter = as(instance);
    auto loaded = filter.loadSubFilters(scope);
    if (loaded && !*loaded)
      logMessage(kLogError, stderr,
                 "File specification filter {} ({}) was unable to get all referenced client "
                 "items, can't use filter.",
                 filter.Name.value_or("(null)"), filter.ItemId);
    return loaded;
  }
};

}  // namespace

const ContractTypeDescriptor& FileSpecificationFilterContract::type() {
  static const Type type;
  return type;
}

}  // namespace qel
