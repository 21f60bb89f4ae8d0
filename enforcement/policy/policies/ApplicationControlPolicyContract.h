#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "enforcement/policy/contracts/ContractInterfaces.h"
#include "enforcement/policy/contracts/ContractTypeDescriptor.h"
#include "enforcement/policy/contracts/XmlBasedContract.h"

namespace qel {

class QELProcInfo;

// An application-control policy: the unit the evaluator walks. It names its actions and its
// mandatory, positive and negative filters by id; they load from the database while the policy
// is built, in database order, and a policy whose references do not all load is not built.
// Any registered item is accepted in any list. The element and property names spell
// "Manditory".
class ApplicationControlPolicyContract final : public XmlBasedContract,
                                               public IApplicationControlPolicyContract {
 public:
  static constexpr std::string_view kTypeName = "ApplicationControlPolicyContract";
  static constexpr std::string_view kRootPath = "/ApplicationControlPolicyContract/";
  static constexpr std::string_view kClientGuid = "{D1AC38E2-3758-4AA0-A886-F306A8E0A993}";
  static const ContractTypeDescriptor& type();
  const ContractTypeDescriptor& contractType() const override { return type(); }

  // Every mandatory filter applies, one of the positive ones (an empty list passes) and none of
  // the negative ones, asked in that order and only as far as needed: a policy without filters
  // applies to every process.
  bool doesPolicyApply(QELProcInfo& procInfo, bool toParentProcess) const;
  // The same, told whether the trace log writes the line of a policy that does not apply: a
  // walk over every policy asks that once, not once per policy.
  bool doesPolicyApply(QELProcInfo& procInfo, bool toParentProcess, bool traceSkipped) const;
  bool hasActions() const { return !ApplicationActions.empty(); }
  bool hasChildActions() const { return !ChildApplicationActions.empty(); }

  // Evaluation order: the smaller Priority first; equal priorities by Name in Unicode
  // character order, case-sensitive and not localised (an upper-case "Z" before a lower-case
  // "a"), canonically equivalent names equal.
  std::weak_ordering compare(const ApplicationControlPolicyContract& other) const;

  // Flags are 1 for the text "true" and 0 otherwise.
  std::uint8_t AppliesToAllProcesses = 0;
  std::uint8_t EndsProcessing = 0;
  std::uint8_t EndsProcessingChild = 0;
  std::int64_t Priority = 0;
  std::uint8_t SendActionEvent = 0;
  std::uint8_t Stage2Processing = 0;
  std::vector<std::string> ApplicationActionIds;
  std::vector<std::string> ChildApplicationActionIds;
  std::vector<std::string> ManditoryFilterIds;
  std::vector<std::string> NegativeFileFilterIds;
  std::vector<std::string> PositiveFileFilterIds;

  ContractList ApplicationActions;
  ContractList ChildApplicationActions;
  ContractList ManditoryFilters;
  ContractList NegativeFileFilters;
  ContractList PositiveFileFilters;
};

}  // namespace qel
