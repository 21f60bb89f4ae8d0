#include "enforcement/policy/filters/FileHashFilterContract.h"

#include "base/contracts/xml/XmlChildNodes.h"

namespace qel {
namespace {

// Each algorithm's entry has two children: its id, then the list of its hashes.
std::optional<std::set<std::string>> pooledHashes(const ContractXmlReader& xml) {
  const auto nodes = xml.getNodes("Hashes");
  if (!nodes || nodes->empty()) return std::nullopt;
  std::set<std::string> hashes;
  for (const auto& algorithm : zv::childNodes(nodes->front())) {
    const auto parts = zv::childNodes(algorithm);
    if (parts.size() != 2) continue;
    for (const auto& hash : zv::childNodes(parts[1]))
      if (auto text = zv::nodeText(hash)) hashes.insert(std::move(*text));
  }
  if (hashes.empty()) return std::nullopt;
  return hashes;
}

class Type final : public ContractTypeOf<FileHashFilterContract> {
 public:
  bool setPropertiesFromXmlDoc(const ContractXmlReader& xml,
                               XmlBasedContract& instance) const override {
    auto& filter = as(instance);
    filter.IsIncludeFilter = xml.booleanValue("IsIncludeFilter");
    filter.Sha1Hashes = xml.arrayValue("Sha1Hashes");
    filter.algorithmIdHashes = pooledHashes(xml);
    return ContractTypeDescriptor::setPropertiesFromXmlDoc(xml, instance);
  }
};

}  // namespace

const ContractTypeDescriptor& FileHashFilterContract::type() {
  static const Type type;
  return type;
}

}  // namespace qel
