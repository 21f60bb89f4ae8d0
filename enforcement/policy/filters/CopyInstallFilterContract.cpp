/*
 * Recognises a copy or install by who started the process: the executable must belong to a bundle
 * or embed an Info.plist, and its parent must be one of three named processes. The checks run in
 * order, and each failed one logs its reason and returns no match.
 */
#include "enforcement/policy/filters/CopyInstallFilterContract.h"

#include "enforcement/policy/records/QELProcInfo.h"

namespace qel {

// The filter has no XML elements of its own to read, so the plain ContractTypeOf serves without a
// derived class.
const ContractTypeDescriptor& CopyInstallFilterContract::type() {
  static const ContractTypeOf<CopyInstallFilterContract> type;
  return type;
}

bool CopyInstallFilterContract::doesFilterApply(QELProcInfo& procInfo, bool toParentProcess) const {
  traceLog().debug(
      "CopyInstallFilterContract - doesFilterApply: Evaluating filter {} for process {}", ItemId,
      procInfo.pid);
  if (toParentProcess) {
    traceLog().debug(
        "NOMATCH: Copy install filter process id {} does not apply to parent processes {}",
        procInfo.pid, ItemId);
    return false;
  }
  // The parent's name is read further down, so a process without parent information has to leave
  // here.
  if (!procInfo.hasParentProcInfo()) {
    traceLog().debug("NOMATCH: Copy install filter process id {} has no parent info for filter {}",
                     procInfo.pid, ItemId);
    return false;
  }
  QELFileInfo* file = procInfo.fileInfo.get();
  // Either sign is enough: only a file with neither a bundle path nor an embedded plist is turned
  // away. The null test must stay first, as both calls go through the pointer.
  if (file == nullptr || (!file->bundlePath() && !file->embeddedPlist())) {
    traceLog().debug(
        "NOMATCH: Copy install filter file {} for process {} does not belong to a bundle or "
        "contain an embedded InfoPlist",
        file ? file->path() : std::string(), procInfo.pid);
    return false;
  }
  const auto& parent = procInfo.parentName();
  // The names are compared whole and with case, so "finder" does not match.
  const bool applies = parent == "Finder" || parent == "DesktopServicesHelper" || parent == "lsd";
  log().debug("{}: Copy install filter ({}) {} to process id ({}:{}) and parent process id ({})",
              applies ? "MATCH" : "NOMATCH", ItemId, applies ? "applies" : "does not apply", parent,
              procInfo.pid, procInfo.ppid);
  return applies;
}

}  // namespace qel
