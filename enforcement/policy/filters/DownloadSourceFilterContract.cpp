#include "enforcement/policy/filters/DownloadSourceFilterContract.h"

#include "base/contracts/model/ContractValues.h"
#include "enforcement/policy/contracts/FilterMatchingLogic.h"
#include "enforcement/policy/filters/FilterFacts.h"
#include "enforcement/policy/filters/FilterSubject.h"
#include "enforcement/policy/log/LogMessage.h"

namespace qel {
namespace {

class DownloadSourceFilterContractType final : public ContractTypeOf<DownloadSourceFilterContract> {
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
  static const DownloadSourceFilterContractType type;
  return type;
}

namespace {

// A file without origins meets no filter; while debug lines are written, the filters are asked
// so that the first says so.
std::optional<std::vector<std::string>> originsOf(QELProcInfo& subject) {
  if (!subject.fileInfo) return std::vector<std::string>{};
  const auto origins = FilterFacts::lowercaseOriginsOf(subject.fileInfo);
  if (!origins->has_value()) {
    if (logMessageEnabled(kLogDebug)) return std::nullopt;
    return std::vector<std::string>{};
  }
  return **origins;
}

}  // namespace

// Patterns and unknown comparisons are asked. The existence check is met by any origin, as
// the empty key is contained in each.
std::optional<LaunchKeys> DownloadSourceFilterContract::launchKeys() const {
  if (ExistenceCheck)
    return LaunchKeys{.reader = originsOf, .match = LaunchKeys::Match::contained, .keys = {""}};
  if (!Host) return std::nullopt;
  const auto& host = *Host;
  switch (CompareOption) {
    case 0:
      return LaunchKeys{.reader = originsOf, .keys = {host}};
    case 1:
      return LaunchKeys{.reader = originsOf, .match = LaunchKeys::Match::contained, .keys = {host}};
    default:
      return std::nullopt;
  }
}

bool DownloadSourceFilterContract::doesFilterApply(QELProcInfo& procInfo,
                                                   bool toParentProcess) const {
  const FilterSubject subject(procInfo, toParentProcess);
  if (!subject || subject.file() == nullptr) return false;
  QELFileInfo& file = *subject.file();
  // Read and lower-cased once per evaluation, however many download filters ask.
  const auto lowercaseOrigins = FilterFacts::lowercaseOriginsOf(subject->fileInfo);
  const auto& origins = *lowercaseOrigins;
  if (!origins) {
    // Most files have no recorded origins: that is said once per evaluation and file, as a
    // debug line, not as an error by every download filter of the set.
    if (logMessageEnabled(kLogDebug) &&
        FilterFacts::isFirstNote(subject->fileInfo, "no download origins"))
      logMessage(kLogDebug, stdout,
                 "Download source filter '{}' contains no metadataItemWhereFroms for file '{}'.",
                 ItemId, file.path());
    return false;
  }
  if (ExistenceCheck) {
    const bool exists = !origins->empty();
    logMessage(kLogTrace, stdout, "{}: Download source filter {} (existence) file {}",
               exists ? "MATCH" : "NOMATCH", ItemId, file.path());
    return exists;
  }
  if (!FilterMatchingLogic::hasRequiredPattern(Host, file.path())) return false;
  const auto& host = *Host;
  for (const auto& text : *origins) {
    logMessage(kLogTrace, stdout, "Comparing '{}' -> '{}'.", text, host);
    bool matches = false;
    switch (CompareOption) {
      case 0:
        matches = text == host;
        break;
      case 1:
        matches = text.find(host) != std::string::npos;
        break;
      case 2:
        matches = FilterMatchingLogic::doesRegexString(host, text);
        break;
      default:
        logMessage(kLogError, stderr, "Download source filter {} has unknown compare type {}",
                   ItemId, CompareOption);
        break;
    }
    if (matches) {
      logMessage(kLogTrace, stdout,
                 "MATCH: Download source filter {} with host: {} matches file {} host: {}", ItemId,
                 host, file.path(), text);
      return true;
    }
    logMessage(kLogTrace, stdout,
               "NOMATCH: Download source filter {} with host: {} and file {} host: {}", ItemId,
               host, file.path(), text);
  }
  return false;
}

}  // namespace qel
