/*
 * Reads a filter on macOS app bundles from XML and decides whether a process's file meets it.
 * Reading brings name and path into a lowercase form, so that matching can use plain string
 * comparison. doesFilterApply then tests the bundle's folder, its name and finally the Info.plist
 * values, and all of them must agree. For filters without a path, launchKeys expresses the name
 * test as key strings that bundleNameOf can produce for a process. The two key functions and the
 * name test in doesFilterApply have to change together, or the keys would disagree with the real
 * match.
 */
#include "enforcement/policy/filters/AppBundleFilterContract.h"

#include <filesystem>

#include "base/contracts/model/ContractValues.h"
#include "enforcement/policy/contracts/FilterMatchingLogic.h"
#include "enforcement/policy/filters/FilterSubject.h"
#include "enforcement/policy/log/LogMessage.h"
#include "enforcement/policy/records/QELUserInfo.h"

namespace qel {
namespace {

class AppBundleFilterContractType final : public ContractTypeOf<AppBundleFilterContract> {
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
      // The closing slash keeps a prefix test on folder borders: "/Applications" becomes
      // "/applications/", which "/applications2/" does not start with. A value opening with "(" is
      // a pattern and gets no slash, and the empty check must come first because front and back
      // need a character.
      if (!path.empty() && path.front() != '(' && path.back() != '/') path.push_back('/');
    }
    filter.BundlePathSubdir = xml.booleanValue("BundlePathSubdir");
    // These nine values are stored without lowercasing here, because each is later compared
    // through its own doMatch and not with a plain string comparison.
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
  // A function-local static is built once, on the first call, even if several threads arrive
  // together, and every caller gets a reference to that one object.
  static const AppBundleFilterContractType type;
  return type;
}

namespace {

// The name the filter compares: the bundle's folder name, or without a bundle the file's own.
// A file in no bundle and without an embedded Info.plist meets no filter.
std::optional<std::vector<std::string>> bundleNameOf(QELProcInfo& subject) {
  if (!subject.fileInfo) return std::vector<std::string>{};
  QELFileInfo& file = *subject.fileInfo;
  const auto bundlePath = file.bundlePath();
  // A bundle path that is present but empty counts as no bundle, yet it also passes the Info.plist
  // check below, so such a file is keyed by its own name. doesFilterApply draws the same
  // distinction.
  const bool hasBundle = bundlePath && !bundlePath->empty();
  if (!bundlePath && !file.embeddedPlist()) return std::vector<std::string>{};
  // The leading letter keeps the two kinds of name apart: a bundle at /Applications/Foo.app gives
  // "bfoo.app", while a lone file named foo gives "ffoo" and cannot be taken for a bundle.
  if (hasBundle)
    return std::vector<std::string>{
        "b" + zv::unicodeLowercase(std::filesystem::path(*bundlePath).filename().string())};
  return std::vector<std::string>{"f" + file.filename()};
}

}  // namespace

// Only a name without a bundle path: the path's comparison comes first and may be a pattern.
std::optional<LaunchKeys> AppBundleFilterContract::launchKeys() const {
  if ((BundlePath && !BundlePath->empty()) || !BundleName || BundleName->empty())
    return std::nullopt;
  const auto& name = *BundleName;
  // Both keys are needed because the filter does not know which kind of file it will meet. The
  // name "foo" gives "bfoo.app" and "ffoo"; "foo.app" gives "bfoo.app" and "ffoo.app". The suffix
  // is added for bundles only, just as doesFilterApply does it.
  return LaunchKeys{.reader = bundleNameOf,
                    .keys = {"b" + (name.ends_with(".app") ? name : name + ".app"), "f" + name}};
}

// Runs the tests in order and returns at the first path or name mismatch. An unset or empty path
// or name is skipped and so restricts nothing, but a file with neither a bundle nor an embedded
// Info.plist fails whatever the filter holds.
bool AppBundleFilterContract::doesFilterApply(QELProcInfo& procInfo, bool toParentProcess) const {
  const FilterSubject subject(procInfo, toParentProcess);
  if (!subject || subject.file() == nullptr) return false;
  QELFileInfo& file = *subject.file();
  const auto bundlePath = file.bundlePath();
  const bool hasBundle = bundlePath && !bundlePath->empty();
  if (!bundlePath && !file.embeddedPlist()) {
    logMessage(kLogTrace, stdout,
               "NOMATCH: File {} for process {} does not belong to a bundle or contain an embedded "
               "InfoPlist",
               file.path(), subject->pid);
    return false;
  }

  if (BundlePath && !BundlePath->empty()) {
    std::string compared;
    if (hasBundle) {
      logMessage(kLogTrace, stdout, "{} - bundle path '{}'.", __func__, *bundlePath);
      std::string original;
      // macOS may run a downloaded app from a randomised temporary location. The bundle path seen
      // there would not fit a configured folder, so the original path is compared instead.
      if (isTranslocatedURL(*bundlePath, subject->uid, &original)) {
        logMessage(kLogTrace, stdout, "{} - app translocation bundle path '{}'.", __func__,
                   original);
        compared = zv::unicodeLowercase(original);
      } else {
        // The filter names the folder that holds the bundle, not the bundle itself:
        // /Applications/Foo.app is compared as "/applications/". The slash matches the form given
        // to BundlePath when it was read.
        compared = zv::unicodeLowercase(std::filesystem::path(*bundlePath).parent_path().string());
        if (!compared.ends_with('/')) compared.push_back('/');
        logMessage(kLogTrace, stdout, "{} - path '{}'.", __func__, compared);
      }
    } else {
      compared = file.directory();
      logMessage(kLogTrace, stdout, "{} - no bundle path? '{}'.", __func__, compared);
    }
    // The same opening "(" that kept the slash off during reading selects the pattern match here,
    // so both places must keep the same rule.
    if (BundlePath->front() == '(') {
      logMessage(kLogTrace, stdout, "{} - regex testing path '{}'.", __func__, compared);
      if (!FilterMatchingLogic::doesRegexString(*BundlePath, compared)) {
        logMessage(kLogTrace, stdout,
                   "NOMATCH: File spec '{}' regex rule '{}' did not match path '{}'.", ItemId,
                   *BundlePath, compared);
        return false;
      }
    } else if (BundlePathSubdir ? !compared.starts_with(*BundlePath) : compared != *BundlePath) {
      logMessage(kLogTrace, stdout,
                 "NOMATCH: Bundle path {} for process {} does not match filter{} {}", compared,
                 subject->pid, BundlePathSubdir ? " (with subidr)" : "", *BundlePath);
      return false;
    }
  }

  if (BundleName && !BundleName->empty()) {
    // The ".app" form is this call's own: the filter is shared by concurrent evaluations.
    std::string wanted = *BundleName;
    std::string compared;
    if (hasBundle) {
      // For Foo.app, the filter names "foo" and "foo.app" both match. Without a bundle the name is
      // compared as configured, so "foo.app" does not match a file called foo.
      if (!wanted.ends_with(".app")) wanted += ".app";
      compared = zv::unicodeLowercase(std::filesystem::path(*bundlePath).filename().string());
    } else {
      compared = file.filename();
    }
    if (compared != wanted) {
      logMessage(kLogTrace, stdout,
                 "NOMATCH: Bundle name {} for process {} does not match filter {}", compared,
                 subject->pid, wanted);
      return false;
    }
  }

  // Pairs each configured value with the file's counterpart. All nine are fetched from the file
  // before the first comparison, and the entries point at this filter's own members.
  const std::pair<const ComparableStringValue*, std::optional<std::string>> comparisons[] = {
      {&InfoAppCategory, file.bundleApplicationCategory()},
      {&InfoExecutableFile, file.bundleExecutable()},
      {&InfoGetInfoString, file.bundleGetInfoString()},
      {&InfoBundleIdentifier, file.bundleIdentifier()},
      {&InfoBundleName, file.bundleName()},
      {&InfoBundleDisplayName, file.bundleDisplayName()},
      {&InfoMinSysVersion, file.bundleMinSysVerString()},
      {&InfoBundleVersionShort, file.bundleShortVersionString()},
      {&InfoBundleVersion, file.bundleVersion()}};
  bool matches = true;
  for (const auto& [comparable, value] : comparisons)
    matches = comparable->doMatch(value) && matches;
  // Reports the outcome of the value comparisons, either way. The earlier path and name rejections
  // have logged their own reason and returned before this point.
  logMessage(kLogTrace, stdout, "{}: App Bundle filter {} {} process {} file {}",
             matches ? "MATCH" : "NOMATCH", ItemId, matches ? "matches" : "does not match",
             subject->pid, file.path());
  return matches;
}

}  // namespace qel
