/*
 * Matches a process whose executable is listed as a privileged helper by the bundle that encloses
 * it. doesFilterApply picks the process or its parent through FilterSubject, cuts the file's
 * bundle path back to the outer bundle, opens that bundle and looks for the file's bundle
 * identifier among the keys of its SMPrivilegedExecutables dictionary. A missing piece on the way,
 * such as no file, no bundle or no identifier, means no match.
 */
#include "enforcement/policy/filters/PrivilegedExecutableFilterContract.h"

#include "enforcement/policy/filters/FilterSubject.h"
#include "enforcement/policy/log/LogMessage.h"
#include "platform/bundle/Bundle.h"

namespace qel {

const ContractTypeDescriptor& PrivilegedExecutableFilterContract::type() {
  static const ContractTypeOf<PrivilegedExecutableFilterContract> type;
  return type;
}

bool PrivilegedExecutableFilterContract::doesFilterApply(QELProcInfo& procInfo,
                                                         bool toParentProcess) const {
  logMessage(kLogTrace, stdout,
             "PrivilegedExecutableFilterContract - doesFilterApply: Evaluating filter {} for "
             "process {}",
             ItemId, procInfo.pid);
  const FilterSubject subject(procInfo, toParentProcess);
  if (!subject || subject.file() == nullptr) return false;
  QELFileInfo& file = *subject.file();
  if (!file.bundlePath() && !file.embeddedPlist()) {
    logMessage(kLogTrace, stdout,
               "NOMATCH: File {} for process {} does not belong to a bundle or contain an embeded "
               "InfoPlist",
               file.path(), subject->pid);
    return false;
  }
  // A file with only an embedded property list passes the test above and ends here, as it gives no
  // path from which to find a parent.
  const auto bundlePath = file.bundlePath();
  if (!bundlePath || bundlePath->empty()) return false;
  // Cuts before the first "Contents" and keeps the slash: /Applications/A.app/Contents/Library/B
  // becomes /Applications/A.app/. A path without it is opened as it stands.
  const auto contents = bundlePath->find("Contents");
  const std::string parentPath =
      contents == std::string::npos ? *bundlePath : bundlePath->substr(0, contents);
  logMessage(kLogDebug, stdout, "Checking for parent bundle at {} from {}", parentPath,
             *bundlePath);
  const auto parent = platform::Bundle::open(parentPath);
  if (!parent) return false;
  const auto identifier = file.bundleIdentifier();
  const platform::PlistValue::Dictionary* executables = nullptr;
  if (const auto& info = parent->infoDictionary()) {
    if (const auto found = info->find("SMPrivilegedExecutables"); found != info->end())
      executables = found->second.as<platform::PlistValue::Dictionary>();
  }
  logMessage(kLogDebug, stdout, "Checking privilegedExes with count {} for {} from {}",
             executables ? executables->size() : 0, identifier.value_or("(null)"), parentPath);
  // executables is null when the key is absent or holds no dictionary, so it is tested before use.
  const bool applies = executables && identifier && executables->contains(*identifier);
  logMessage(kLogDebug, stdout, "{}: Privileged Executable filter ({}) applies to process id ({})",
             applies ? "MATCH" : "NOMATCH", ItemId, subject->pid);
  return applies;
}

}  // namespace qel
