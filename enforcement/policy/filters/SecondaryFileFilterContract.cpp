/*
 * Tests the files a process was given as arguments, such as a script passed to an interpreter,
 * against a list of sub-filters. Loading takes two steps: setPropertiesFromXmlDoc stores the ids
 * of the sub-filters, then loadAdditionalClientItems resolves them into the Filters that
 * doesFilterApply uses. Evaluation makes a path of each argument that is no option, builds a
 * process record around it and stops at the first one the sub-filters accept. Arguments that yield
 * no file are passed over rather than ending the search.
 */
#include "enforcement/policy/filters/SecondaryFileFilterContract.h"

#include <filesystem>

#include "enforcement/policy/contracts/FilterMatchingLogic.h"
#include "enforcement/policy/filters/FilterSubject.h"
#include "enforcement/policy/log/LogMessage.h"
#include "enforcement/policy/records/QELFileInfo.h"

namespace qel {
namespace {

class SecondaryFileFilterContractType final : public ContractTypeOf<SecondaryFileFilterContract> {
 public:
  bool setPropertiesFromXmlDoc(const ContractXmlReader& xml,
                               XmlBasedContract& instance) const override {
    as(instance).FilterIds = xml.arrayValue("FilterIds");
    return ContractTypeDescriptor::setPropertiesFromXmlDoc(xml, instance);
  }

  ReferenceLoad loadAdditionalClientItems(const ReferenceScope& scope,
                                          XmlBasedContract& instance) const override {
    auto& filter = as(instance);
    auto loaded = loadReferences(scope, {{filter.FilterIds, filter.Filters}});
    // Logs only when loading ended with a false result; a ReferenceLoad without a value goes back
    // to the caller unlogged.
    if (loaded && !*loaded)
      logMessage(kLogError, stderr,
                 "Secondary File Filter {} ({}) was unable to get all referenced client items, "
                 "can't use filter.",
                 filter.Name.value_or("(null)"), filter.ItemId);
    return loaded;
  }
};

}  // namespace

const ContractTypeDescriptor& SecondaryFileFilterContract::type() {
  static const SecondaryFileFilterContractType type;
  return type;
}

bool SecondaryFileFilterContract::doesFilterApply(QELProcInfo& procInfo,
                                                  bool toParentProcess) const {
  if (Filters.empty()) {
    logMessage(kLogTrace, stdout,
               "NOMATCH: Secondary File Filter {} has no subfilters to match on.", ItemId);
    return false;
  }
  const FilterSubject subject(procInfo, toParentProcess);
  if (!subject) {
    logMessage(kLogTrace, stdout,
               "NOMATCH: Secondary File Filter {} received no info for parent process {}", ItemId,
               procInfo.ppid);
    return false;
  }
  const auto& arguments = subject->commandlineArray();
  if (arguments.empty()) {
    logMessage(kLogTrace, stdout,
               "NOMATCH: Secondary File Filter {} has no command-line arguments for process {}.",
               ItemId, subject->pid);
    return false;
  }
  std::error_code error;
  // The working directory is that of the subject's parent, and relative arguments are resolved
  // against it. It is read before the loop, so failing to read it means no match even when every
  // argument is absolute.
  const auto cwd =
      std::filesystem::read_symlink("/proc/" + std::to_string(subject->ppid) + "/cwd", error);
  if (error || subject->ppid < 1) {
    logMessage(kLogError, stderr,
               "NOMATCH: Secondary File Filter {} was unable to get info for parent process {}",
               ItemId, subject->ppid);
    return false;
  }
  for (const auto& argument : arguments) {
    if (argument.empty()) continue;
    if (argument.front() == '-') {
      logMessage(kLogTrace, stdout,
                 "Secondary File Filter {} ignoring command-line argument '{}' for process {}.",
                 ItemId, argument, subject->pid);
      continue;
    }
    // With a working directory of /home/u, docs/a.sh becomes /home/u/docs/a.sh, while /opt/b.sh is
    // used as it is.
    const auto path = argument.front() == '/' ? std::filesystem::path(argument) : cwd / argument;
    logMessage(kLogTrace, stdout, "Secondary File Filter {} evaluating secondary file path '{}'.",
               ItemId, path.string());
    auto fileInfo = QELFileInfo::initWithPath(path.string());
    if (!fileInfo || *fileInfo == nullptr) {
      logMessage(kLogTrace, stdout,
                 "Secondary File Filter {} failed to get file info for '{}', continuing.", ItemId,
                 path.string());
      continue;
    }
    // The sub-filters judge a new record made from this path and the subject's ids, not procInfo,
    // so their answer is about the named file.
    auto secondary = QELProcInfo::initWithProcessId(subject->ppid, subject->pid, path.string());
    if (!secondary) continue;
    if (FilterMatchingLogic::doProcessFilters(Filters, *secondary, false, false)) {
      logMessage(kLogTrace, stdout,
                 "MATCH: Secondary File Filter {} has a matching secondary filter for '{}' for "
                 "process {}.",
                 ItemId, argument, subject->pid);
      return true;
    }
  }
  logMessage(kLogTrace, stdout, "NOMATCH: Secondary File Filter {} does not match.", ItemId);
  return false;
}

}  // namespace qel
