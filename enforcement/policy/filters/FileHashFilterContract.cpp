/*
 * Decides whether a file's hash is in a policy's list, and reads that list from XML. Reading
 * brings the listed hashes to one-line Base64, so that matching is plain string equality with the
 * digests FilterFacts returns. A SHA-1 list, when there is one, settles the answer alone; the
 * pooled set counts only without it. launchKeys offers the same choice in lookup form, pairing the
 * listed hashes with a reader that gets a process's own, so it and doesFilterApply must keep the
 * same precedence.
 */
#include "enforcement/policy/filters/FileHashFilterContract.h"

#include <fmt/ranges.h>

#include <algorithm>

#include "base/contracts/xml/XmlChildNodes.h"
#include "enforcement/policy/filters/FilterFacts.h"
#include "enforcement/policy/filters/FilterSubject.h"
#include "enforcement/policy/log/LogMessage.h"

namespace qel {
namespace {

// Digests are compared as one line of Base64: a value the server wrapped is unwrapped.
std::string oneLine(std::string text) {
  // Only line breaks go: "AbC\r\ndEf=" becomes "AbCdEf=", while a space would stay and spoil the
  // comparison.
  std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
  return text;
}

// Each algorithm's entry has two children: its id, then the list of its hashes.
std::optional<std::set<std::string>> pooledHashes(const ContractXmlReader& xml) {
  const auto nodes = xml.getNodes("Hashes");
  if (!nodes || nodes->empty()) return std::nullopt;
  std::set<std::string> hashes;
  for (const auto& algorithm : zv::childNodes(nodes->front())) {
    const auto parts = zv::childNodes(algorithm);
    // An entry of another shape is skipped without failing the load, so the remaining algorithms
    // still count.
    if (parts.size() != 2) continue;
    for (const auto& hash : zv::childNodes(parts[1]))
      if (auto text = zv::nodeText(hash)) hashes.insert(oneLine(std::move(*text)));
  }
  // A list without a readable hash becomes nullopt, which the methods below treat like an empty
  // set.
  if (hashes.empty()) return std::nullopt;
  return hashes;
}

class FileHashFilterContractType final : public ContractTypeOf<FileHashFilterContract> {
 public:
  bool setPropertiesFromXmlDoc(const ContractXmlReader& xml,
                               XmlBasedContract& instance) const override {
    auto& filter = as(instance);
    filter.IsIncludeFilter = xml.booleanValue("IsIncludeFilter");
    filter.Sha1Hashes = xml.arrayValue("Sha1Hashes");
    for (auto& hash : filter.Sha1Hashes) hash = oneLine(std::move(hash));
    filter.algorithmIdHashes = pooledHashes(xml);
    return ContractTypeDescriptor::setPropertiesFromXmlDoc(xml, instance);
  }
};

// No file or no digest gives an empty list, hence no key to find. That agrees with
// doesFilterApply, which returns false for an include list in both cases.
std::optional<std::vector<std::string>> sha1Of(QELProcInfo& subject) {
  if (!subject.fileInfo) return std::vector<std::string>{};
  const auto sha1 = FilterFacts::sha1Base64Of(subject.fileInfo);
  if (!sha1->has_value()) return std::vector<std::string>{};
  return std::vector<std::string>{**sha1};
}

// A file without hashes is reported by each filter that asks.
std::optional<std::vector<std::string>> inventoryHashesOf(QELProcInfo& subject) {
  if (!subject.fileInfo) return std::vector<std::string>{};
  const auto hashes = FilterFacts::inventoryHashesBase64Of(subject.fileInfo);
  if (!hashes->has_value() || (*hashes)->empty()) return std::nullopt;
  return **hashes;
}

}  // namespace

const ContractTypeDescriptor& FileHashFilterContract::type() {
  static const FileHashFilterContractType type;
  return type;
}

// Only a list that must hold the hash can be looked up.
std::optional<LaunchKeys> FileHashFilterContract::launchKeys() const {
  const bool noSet = !algorithmIdHashes || algorithmIdHashes->empty();
  if (Sha1Hashes.empty() && noSet) return LaunchKeys::never();
  // An exclude list matches on absence: with only A listed, a file with hash B matches, yet
  // looking up B would find nothing.
  if (!IsIncludeFilter) return std::nullopt;
  if (!Sha1Hashes.empty()) return LaunchKeys{.reader = sha1Of, .keys = Sha1Hashes};
  return LaunchKeys{.reader = inventoryHashesOf,
                    .keys = {algorithmIdHashes->begin(), algorithmIdHashes->end()}};
}

bool FileHashFilterContract::doesFilterApply(QELProcInfo& procInfo, bool toParentProcess) const {
  const bool noSet = !algorithmIdHashes || algorithmIdHashes->empty();
  // Comes before the include flag is used; otherwise an exclude filter with nothing listed would
  // match every file.
  if (Sha1Hashes.empty() && noSet) return false;
  const FilterSubject subject(procInfo, toParentProcess);
  if (!subject || subject.file() == nullptr) return false;
  QELFileInfo& file = *subject.file();

  if (!Sha1Hashes.empty()) {
    const auto sha1 = FilterFacts::sha1Base64Of(subject->fileInfo);
    const bool found = sha1->has_value() &&
                       std::find(Sha1Hashes.begin(), Sha1Hashes.end(), **sha1) != Sha1Hashes.end();
    logMessage(kLogTrace, stdout, "{}: {} file hash {} in collection {}",
               found ? "MATCH" : "NOMATCH", found ? "Found" : "Did not find",
               sha1->has_value() ? std::string_view(**sha1) : std::string_view(), ItemId);
    // Without IsIncludeFilter the answer flips: a listed hash gives false, an unlisted or
    // unavailable one true.
    return found ? IsIncludeFilter : !IsIncludeFilter;
  }

  const auto hashes = FilterFacts::inventoryHashesBase64Of(subject->fileInfo);
  // Missing hashes give false for include and exclude lists alike.
  if (!hashes->has_value() || (*hashes)->empty()) {
    logMessage(kLogError, stderr, "NOMATCH: Unable to get hashes for file '{}'.", file.path());
    return false;
  }
  const auto& encoded = **hashes;
  for (const auto& hash : encoded) {
    // The set is present here: the SHA-1 list is empty, and the check at the top returned if both
    // were. One shared hash is enough.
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
