/*
 * Matches a file by folder, name, drive type and nested filters. Loading normalizes the path and
 * name patterns and reads the sub-filter ids, and a second step resolves those ids.
 * doesFilterApply then works in a fixed order: it finds the drive type, rewrites the folder of a
 * file on a matching network volume into UNC form, and tests path, then name, then the mandatory,
 * include and exclude sub-filters. A path or name miss ends the check at once. The filter object
 * is shared between calls, so working values stay in locals.
 */
#include "enforcement/policy/filters/FileSpecificationFilterContract.h"

#include <sys/types.h>

#include <algorithm>
#include <filesystem>

#include "base/contracts/model/ContractValues.h"
#include "enforcement/policy/contracts/FilterMatchingLogic.h"
#include "enforcement/policy/filters/FilterSubject.h"
#include "enforcement/policy/log/LogMessage.h"
#include "enforcement/policy/services/ServiceContainer.h"
#include "enforcement/policy/watch/QELMountManager.h"

namespace qel {
namespace {

class FileSpecificationFilterContractType final
    : public ContractTypeOf<FileSpecificationFilterContract> {
 public:
  bool setPropertiesFromXmlDoc(const ContractXmlReader& xml,
                               XmlBasedContract& instance) const override {
    auto& filter = as(instance);
    filter.DriveTypes = xml.integerValue("DriveTypes");
    filter.FilePath = xml.stringValue("FilePath");
    if (filter.FilePath) {
      auto& path = *filter.FilePath;
      path = zv::unicodeLowercase(path);
      // The final "/" makes the prefix test in doesFilterApply respect folder names: "/opt/app"
      // becomes "/opt/app/", which "/opt/app2/" does not start with. The emptiness test must come
      // first, as front and back need a character.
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

  // Resolves the sub-filters once the properties have been read. The result is passed on
  // unchanged; the error is logged for a value of false, while a result without a value goes
  // through silently.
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
  static const FileSpecificationFilterContractType type;
  return type;
}

namespace {

using DriveType = FileSpecificationFilterContract::DriveType;

// Whether the file's folder lies on a volume of one of the drive types; the network volume it
// lies on, if that is what matched.
bool doDriveTypesApply(std::int64_t driveTypes, const std::string& directory,
                       std::optional<QELMountItem>& networkItem) {
  const auto manager = ServiceContainer::getService<QELMountManager>();
  // Without a mount manager no drive type can match, and networkItem keeps the empty value the
  // caller gave it.
  if (!manager) return false;
  struct Kind {
    std::int64_t bit;
    bool (QELMountItem::*has)() const;
  };
  // Ties each bit to the predicate that tests it. Both removable bits use the same predicate, so
  // either one selects removable volumes. Order matters for an item with several kinds: one that
  // is both fixed and network, with both bits set, matches as fixed and leaves networkItem empty.
  static constexpr Kind kKinds[] = {{DriveType::cdrom, &QELMountItem::cdrom},
                                    {DriveType::fixed, &QELMountItem::fixed},
                                    {DriveType::network, &QELMountItem::network},
                                    {DriveType::removableAlso, &QELMountItem::removable},
                                    {DriveType::removable, &QELMountItem::removable}};
  for (const auto& [mountPath, item] : manager->mountItems()) {
    networkItem.reset();
    // Every absolute folder starts with "/", so the root mount would claim files that lie on other
    // volumes. A file under no other mount therefore matches no drive type.
    if (mountPath == "/") continue;
    const auto key = zv::unicodeLowercase(mountPath);
    logMessage(kLogTrace, stdout,
               "FileSpecificationFilterContract - doDriveTypesApply: Evaluating mount item '{}' "
               "for drive types '{}' and path '{}'.",
               key, driveTypes, directory);
    for (const auto& kind : kKinds) {
      if ((driveTypes & kind.bit) == 0 || !(item.*kind.has)()) continue;
      // The folder ends in "/": comparing with the mount path and its "/" keeps "/media/usb"
      // from claiming files of "/media/usb2".
      const bool matches = directory.starts_with(key.ends_with('/') ? key : key + "/");
      logMessage(kLogTrace, stdout,
                 "FileSpecificationFilterContract - doDriveTypesApply: Drive type '{}' and path "
                 "'{}' {} for '{}'",
                 kind.bit, directory, matches ? "matches" : "do not match", key);
      if (matches) {
        // Only a network match hands its mount back, because doesFilterApply needs the mount path
        // and UNC path to rewrite the folder.
        if (kind.bit == DriveType::network) networkItem = item;
        return true;
      }
    }
  }
  networkItem.reset();
  return false;
}

bool fileNameMatches(const std::string& name, std::string_view pattern) {
  // A pattern with a leading dot acts as an extension: ".txt" matches "notes.txt" and "a.b.txt". A
  // name without a dot, or a pattern such as "notes.txt", must be equal as a whole.
  if (name.find('.') != std::string::npos && pattern.starts_with('.'))
    return name.ends_with(pattern);
  return name == pattern;
}

// Tries the parts of a ";" list from left to right. For "setup.pkg;.dmg" and the name "tool.dmg",
// the first part fails as a whole name and the second matches as an extension. On the last part
// end is npos, so substr takes the remainder and a miss returns false.
bool fileSpecMatches(const std::string& name, const std::string& spec) {
  if (spec.find(';') == std::string::npos) return fileNameMatches(name, spec);
  std::string_view rest = spec;
  while (true) {
    const auto end = rest.find(';');
    if (fileNameMatches(name, rest.substr(0, end))) return true;
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end + 1);
  }
}

}  // namespace

bool FileSpecificationFilterContract::doesFilterApply(QELProcInfo& procInfo,
                                                      bool toParentProcess) const {
  const FilterSubject subject(procInfo, toParentProcess);
  if (!subject || subject.file() == nullptr) {
    logMessage(kLogWarning, stderr,
               "No parent file info received by filter {} for parent process {}", ItemId,
               procInfo.ppid);
    return false;
  }
  QELFileInfo& file = *subject.file();
  // A file with no name in the agent's namespace is in no folder and has no name: no path or
  // name rule matches it, whatever its pattern.
  if (file.path().empty() &&
      ((FilePath && !FilePath->empty()) || (FileSpec && !FileSpec->empty()))) {
    logMessage(kLogTrace, stdout, "NOMATCH: File spec {}: the file has no name here", ItemId);
    return false;
  }
  // Both are views, into the file and the filter at first and into the local strings below for a
  // network file. Those strings must therefore outlive the matching and stay unchanged once
  // viewed.
  std::string_view directory = file.directory();
  std::string_view filePath = FilePath ? std::string_view(*FilePath) : std::string_view();
  // The UNC forms of a network file stay local to this call: the filter is shared.
  std::string networkDirectory;
  std::string networkFilePath;

  std::optional<QELMountItem> networkItem;
  // With DriveTypes at 0 the mounts are not scanned and driveResult is false, so the drive rule
  // contributes nothing.
  const bool driveResult =
      DriveTypes > 0 && doDriveTypesApply(DriveTypes, file.directory(), networkItem);
  if (driveResult && (DriveTypes & network) != 0 && networkItem) {
    std::string base = file.directory();
    // For a file in a bundle the folder that holds the bundle is compared, not the one inside it:
    // "/Volumes/Share/Tools/Foo.app" gives "/volumes/share/tools\". parent_path drops the final
    // separator, so one is added back, already in the UNC style used below.
    if (const auto bundlePath = file.bundlePath(); bundlePath && !bundlePath->empty())
      base = zv::unicodeLowercase(std::filesystem::path(*bundlePath).parent_path().string()) + "\\";
    logMessage(kLogTrace, stdout,
               "FileSpecificationFilterContract - doesFilterApply: fileInfoDirectory before "
               "normalization '{}'.",
               base);
    const auto mountPath = zv::unicodeLowercase(networkItem->mountPath);
    // Swaps the mount path for the UNC path. With the mount "/volumes/share" standing for
    // "\\srv\share", the folder "/volumes/share/tools/" leaves "/tools/", which becomes "\tools\"
    // and then "\\srv\share\tools\".
    if (const auto at = base.find(mountPath); at != std::string::npos) {
      std::string rest = base.substr(at + mountPath.size());
      std::replace(rest.begin(), rest.end(), '/', '\\');
      networkDirectory = zv::unicodeLowercase(networkItem->uncPath) + rest;
      logMessage(kLogTrace, stdout,
                 "FileSpecificationFilterContract - doesFilterApply: fileInfoDirectory after "
                 "normalization '{}'.",
                 networkDirectory);
      // The filter's path needs the same separators to compare equal. Loading turned
      // "\\srv\share\tools" into "\\srv\share\tools/", and this step makes the end a backslash
      // again.
      networkFilePath = filePath;
      std::replace(networkFilePath.begin(), networkFilePath.end(), '/', '\\');
      filePath = networkFilePath;
    } else {
      networkDirectory = std::move(base);
    }
    directory = networkDirectory;
  }

  // Records whether one of the filter's own rules matched; path and name hits below also set it.
  bool otherRulesHit = driveResult;
  if (!filePath.empty()) {
    if (filePath.front() == '(') {
      if (!FilterMatchingLogic::doesRegexString(filePath, directory)) {
        logMessage(kLogTrace, stdout, "NOMATCH: File spec {} regex rule {} did not match path {}",
                   ItemId, filePath, directory);
        return false;
      }
    } else if (IncludeSubdirectories) {
      // The prefix test accepts the folder itself and what lies beneath it: "/opt/app/" covers
      // "/opt/app/" and "/opt/app/bin/". Without IncludeSubdirectories only the first would pass.
      if (!directory.starts_with(filePath)) {
        logMessage(kLogTrace, stdout,
                   "NOMATCH: File spec {} with subdirectory filter path {} not equal to "
                   "directory {}",
                   ItemId, filePath, directory);
        return false;
      }
    } else if (directory != filePath) {
      logMessage(kLogTrace, stdout,
                 "NOMATCH: File spec {} filter path {} not equal to directory {}", ItemId, filePath,
                 directory);
      return false;
    }
    logMessage(kLogTrace, stdout, "MATCH: Path {} = {}", filePath, directory);
    otherRulesHit = true;
  }

  if (FileSpec && !FileSpec->empty()) {
    const auto& name = file.filename();
    // The name follows the same convention as the path: a leading "(" marks a regular expression,
    // and other text goes to the ";" list matcher.
    if (FileSpec->front() == '(') {
      if (!FilterMatchingLogic::doesRegexString(*FileSpec, name)) {
        logMessage(kLogTrace, stdout, "NOMATCH: File spec {} regex rule {} did not match path {}",
                   ItemId, *FileSpec, name);
        return false;
      }
    } else if (!fileSpecMatches(name, *FileSpec)) {
      logMessage(kLogTrace, stdout,
                 "NOMATCH: File spec {} filter file spec {} does not match filename {}", ItemId,
                 *FileSpec, name);
      return false;
    }
    logMessage(kLogTrace, stdout, "MATCH: Filename {} = {}", *FileSpec, name);
    otherRulesHit = true;
  }

  bool result = otherRulesHit;
  // Without sub-filters the filter's own rules decide, so a filter that has neither matches
  // nothing.
  if (ManditoryFilters.empty() && IncludeFilters.empty() && ExcludeFilters.empty()) {
    if (!result)
      logMessage(kLogTrace, stdout, "NOMATCH: File spec {} filter no subfilters to match on.",
                 ItemId);
  } else if (!FilterMatchingLogic::doProcessMandatoryFilters(ManditoryFilters, procInfo,
                                                             toParentProcess)) {
    logMessage(kLogTrace, stdout, "NOMATCH: File spec manditory filters do not match");
    result = false;
  } else if (!FilterMatchingLogic::doProcessFilters(IncludeFilters, procInfo, toParentProcess,
                                                    true)) {
    logMessage(kLogTrace, stdout, "NOMATCH: File spec include filters do not match");
    result = false;
  } else if (FilterMatchingLogic::doProcessFilters(ExcludeFilters, procInfo, toParentProcess,
                                                   false)) {
    logMessage(kLogTrace, stdout, "NOMATCH: File spec exclude filters match");
    result = false;
  } else {
    // Passing the sub-filters is enough here, which lets a filter made up of sub-filters alone
    // match.
    result = true;
  }
  logMessage(kLogTrace, stdout, "{}: File spec {} {} process {} with path {}",
             result ? "MATCH" : "NOMATCH", ItemId, result ? "matches" : "does not match",
             subject->pid, file.path());
  return result;
}

}  // namespace qel
