#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "enforcement/policy/contracts/ContractInterfaces.h"
#include "enforcement/policy/contracts/ContractTypeDescriptor.h"
#include "enforcement/policy/contracts/XmlBasedContract.h"
#include "enforcement/policy/filters/DayTimeSpan.h"

namespace qel {

// Whether the current local time lies in the day's window. "WeekTimeSpan" must have two
// children: seven day windows (Sunday first), then whether the first serves every day. An item
// without it is not built; with another number of day windows, or a malformed one, it never
// matches.
class TimeOfDayFilterContract final : public XmlBasedContract, public IFilterContract {
 public:
  static constexpr std::string_view kTypeName = "TimeOfDayFilterContract";
  static constexpr std::string_view kRootPath = "/TimeOfDayFilterContract/";
  static constexpr std::string_view kClientGuid = "{9399E20C-575B-4F33-9B4B-815EE5D68BC0}";
  static const ContractTypeDescriptor& type();
  const ContractTypeDescriptor& contractType() const override { return type(); }
  bool doesFilterApply(QELProcInfo& procInfo, bool toParentProcess) const override;

  bool IsSameForAll = false;
  std::optional<std::vector<DayTimeSpan>> DayTimeSpans;
};

}  // namespace qel
