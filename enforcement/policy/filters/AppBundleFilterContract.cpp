#include "enforcement/policy/filters/AppBundleFilterContract.h"

#include "base/contracts/model/ContractValues.h"

namespace qel {
namespace {

class Type final : public ContractTypeOf<AppBundleFilterContract> {
 public:
  bool setPropertiesFromXmlDoc(const ContractXmlReader& xml,
                               XmlBasedContract& instance) const override {
    auto& filter = as(instance);
    filter.BundleName = xml.stringValue("BundleName");
    if (filter.BundleName) filter.BundleName = zv::unicodeLowercase(*filter.BundleName);
    filter.BundlePath = xml.stringValue("BundlePath");
    if (filter.BundlePath) {
      auto& path = *filter.BundlePath;
      path = zv::unicodeLowercase(path);
      if (!path.empty() && path.front() != '(' && path.back() != '/') path.push_back('/');
    }
    filter.BundlePathSubdir = xml.booleanValue("BundlePathSubdir");
    filter.InfoAppCategory = ComparableStringValue::read(xml, "InfoAppCategory");
    filter.InfoBundleIdentifier = ComparableStringValue::read(xml, "InfoBundleIdentifier");
    filter.InfoBundleName = ComparableStringValue::read(xml, "InfoBundleName");
    filter.InfoBundleDisplayName = ComparableStringValue::read(xml, "InfoBundleDisplayName");
    filter.InfoBundleVersion = ComparableStringValue::read(xml, "InfoBundleVersion");
    filter.InfoBundleVersionShort = ComparableStringValue::read(xml, "InfoBundleVersionShort");
    filter.InfoExecutableFile = ComparableStringValue::read(xml, "InfoExecutableFile");
    filter.InfoGetInfoString = ComparableStringValue::read(xml, "InfoGetInfoString");
    filter.InfoMinSysVersion = ComparableStringValue::read(xml, "InfoMinSysVersion");
    return ContractTypeDescriptor::setPropertiesFromXmlDoc(xml, instance);
  }
};

}  // namespace

const ContractTypeDescriptor& AppBundleFilterContract::type() {
  static const Type type;
  return type;
}

}  // namespace qel
