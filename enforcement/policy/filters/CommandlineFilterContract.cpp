/*
 * Compares the command line of a process, or of its parent, with the policy's text, ignoring case
 * for equality and containment. The comparison exists in two forms: launchKeys describes it as
 * lower-cased keys plus a reader, and doesFilterApply carries it out on one process. Both switch
 * on Option and have to agree, so a change to a case in one needs the matching change in the
 * other.
 */
#include "enforcement/policy/filters/CommandlineFilterContract.h"

#include "base/contracts/model/ContractValues.h"
#include "enforcement/policy/contracts/FilterMatchingLogic.h"
#include "enforcement/policy/filters/FilterSubject.h"
#include "enforcement/policy/log/LogMessage.h"

namespace qel {
namespace {

class CommandlineFilterContractType final : public ContractTypeOf<CommandlineFilterContract> {
 public:
  bool setPropertiesFromXmlDoc(const ContractXmlReader& xml,
                               XmlBasedContract& instance) const override {
    auto& filter = as(instance);
    filter.Commandline = xml.stringValue("Commandline");
    filter.Option = xml.integerValue("Option");
    return ContractTypeDescriptor::setPropertiesFromXmlDoc(xml, instance);
  }
};

}  // namespace

const ContractTypeDescriptor& CommandlineFilterContract::type() {
  static const CommandlineFilterContractType type;
  return type;
}

namespace {

// Gives the one text that the keys are compared with, lower-cased by the same function as in
// doesFilterApply; another folding here would let the two disagree.
std::optional<std::vector<std::string>> commandlineOf(QELProcInfo& subject) {
  return std::vector<std::string>{zv::unicodeLowercase(subject.getCommandline())};
}

}  // namespace

// Patterns are asked.
std::optional<LaunchKeys> CommandlineFilterContract::launchKeys() const {
  // Without a pattern it matches nothing; it is asked so that it says so.
  if (!Commandline) return std::nullopt;
  const std::string_view wanted = *Commandline;
  switch (Option) {
    case 0:
      return LaunchKeys{.reader = commandlineOf, .keys = {zv::unicodeLowercase(wanted)}};
    // For a Commandline of "Tool --Force" the key is "tool --force", looked for anywhere in the
    // lower-cased command line.
    case 1:
      return LaunchKeys{.reader = commandlineOf,
                        .match = LaunchKeys::Match::contained,
                        .keys = {zv::unicodeLowercase(wanted)}};
    case 2:
      return std::nullopt;
    // An unknown Option leaves matches false in doesFilterApply, hence keys that never match
    // instead of a request to be asked.
    default:
      return LaunchKeys::never();
  }
}

bool CommandlineFilterContract::doesFilterApply(QELProcInfo& procInfo, bool toParentProcess) const {
  logMessage(kLogTrace, stdout,
             "CommandLineFilterContract - doesFilterApply: Evaluating '{}' for process '{}'",
             ItemId, procInfo.pid);
  const FilterSubject subject(procInfo, toParentProcess);
  // The subject may be a parent about which nothing is known, so it must not be dereferenced
  // before this test.
  if (!subject) {
    logMessage(kLogTrace, stdout,
               "NOMATCH: Command-line filter process id {} has no parent info for filter {}",
               procInfo.pid, ItemId);
    return false;
  }
  const auto commandline = zv::unicodeLowercase(subject->getCommandline());
  // Commandline is dereferenced on the next line, which relies on this call returning false when
  // it is absent.
  if (!FilterMatchingLogic::hasRequiredPattern(Commandline, commandline)) return false;
  const std::string_view wanted = *Commandline;
  bool matches = false;
  switch (Option) {
    case 0:
      matches = commandline == zv::unicodeLowercase(wanted);
      break;
    case 1:
      matches = commandline.find(zv::unicodeLowercase(wanted)) != std::string::npos;
      break;
    // The expression is passed as written, while the text it runs against is already lower-cased.
    case 2:
      matches = FilterMatchingLogic::doesRegexString(wanted, commandline);
      break;
    default:
      break;
  }
  logMessage(kLogTrace, stdout,
             "{}: Commandline filter {} {} type {} match for {} for process commandline {}",
             matches ? "MATCH" : "NOMATCH", ItemId, matches ? "contains" : "does not contain",
             Option, wanted, commandline);
  return matches;
}

}  // namespace qel
