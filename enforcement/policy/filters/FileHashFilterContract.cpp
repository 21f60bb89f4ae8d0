#include "enforcement/policy/filters/FileHashFilterContract.h"

#include <fmt/ranges.h>

#include <algorithm>

#include "base/contracts/xml/XmlChildNodes.h"
#include "enforcement/policy/filters/FilterFacts.h"
#include "enforcement/policy/filters/FilterSubject.h"
#include "enforcement/policy/helpers/QELHelperMethods.h"
#include "enforcement/policy/log/LogMessage.h"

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

bool FileHashFilterContract::doesFilterApply(QELProcInfo& procInfo, bool toParentProcess) const {
  const bool noSet = !algorithmIdHashes || algorithmIdHashes->empty();
  if (Sha1Hashes.empty() && noSet) return false;
  const FilterSubject subject(procInfo, toParentProcess);
  if (!subject || subject.file() == nullptr) return false;
  QELFileInfo& file = *subject.file();

  if (!Sha1Hashes.empty()) {
    const auto sha1 = file.SHA1();
    const auto hash = sha1 ? QELHelperMethods::base64StringFromHex(*sha1) : std::string();
    const bool found =
        sha1 && std::find(Sha1Hashes.begin(), Sha1Hashes.end(), hash) != Sha1Hashes.end();
    logMessage(kLogTrace, stdout, "{}: {} file hash {} in collection {}",
               found ? "MATCH" : "NOMATCH", found ? "Found" : "Did not find", hash, ItemId);
    return found ? IsIncludeFilter : !IsIncludeFilter;
  }

  const auto hashes = file.hashesWithAlgorithmIds(FilterFacts::inventoryHashAlgorithmIds());
  if (!hashes || hashes->empty()) {
    logMessage(kLogError, stderr, "NOMATCH: Unable to get hashes for file '{}'.", file.path());
    return false;
  }
  std::vector<std::string> encoded;
  for (const auto& [algorithm, hex] : *hashes)
    encoded.push_back(QELHelperMethods::base64StringFromHex(hex));
  for (const auto& hash : encoded) {
    if (algorithmIdHashes->contains(hash)) {
      logMessage(kLogTrace, stdout, "MATCH: Found a file hash match in {} in collection {}",
                 fmt::join(encoded, ", "), ItemId);
      return IsIncludeFilter;
    }
  }
  logMessage(kLogTrace, stdout, "NOMATCH: Did not find a file hash match {} in collection {}",
             fmt::join(encoded, ", "), ItemId);
  return !IsIncludeFilter;
}

}  // namespace qel
