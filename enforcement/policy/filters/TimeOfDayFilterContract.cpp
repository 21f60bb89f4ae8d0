/*
 * Matches while the local clock is inside the window set for the current weekday. The XML reader
 * fills DayTimeSpans only from a complete week and otherwise leaves it unset, which
 * doesFilterApply takes as no window and so no match. The process is not looked at.
 */
#include "enforcement/policy/filters/TimeOfDayFilterContract.h"

#include <ctime>

#include "base/contracts/xml/XmlChildNodes.h"
#include "enforcement/policy/filters/FilterFacts.h"
#include "enforcement/policy/log/LogMessage.h"

namespace qel {
namespace {

constexpr size_t kDaysOfWeek = 7;

class TimeOfDayFilterContractType final : public ContractTypeOf<TimeOfDayFilterContract> {
 public:
  bool setPropertiesFromXmlDoc(const ContractXmlReader& xml,
                               XmlBasedContract& instance) const override {
    auto& filter = as(instance);
    const auto nodes = xml.getNodes("WeekTimeSpan");
    const auto parts =
        nodes && !nodes->empty() ? zv::childNodes(nodes->front()) : std::vector<zv::XmlNode>();
    if (parts.size() != 2) {
      logMessage(kLogWarning, stderr, "Unable to find WeekTimeSpan for filter.");
      return false;
    }
    // Just the exact text "true" counts; a missing text or "True" reads as false.
    filter.IsSameForAll = zv::nodeText(parts[1]).value_or("") == "true";
    const auto days = zv::childNodes(parts[0]);
    // A week that is not seven well-formed days has no windows, so the filter never matches.
    std::vector<DayTimeSpan> spans;
    for (const auto& day : days)
      if (auto span = DayTimeSpan::fromXmlNode(day)) spans.push_back(*span);
    // Both counts are needed: eight days of which one is malformed leave seven spans, but a span's
    // position would then no longer be sure to fit its weekday.
    if (days.size() == kDaysOfWeek && spans.size() == kDaysOfWeek)
      filter.DayTimeSpans = std::move(spans);
    return ContractTypeDescriptor::setPropertiesFromXmlDoc(xml, instance);
  }
};

}  // namespace

const ContractTypeDescriptor& TimeOfDayFilterContract::type() {
  static const TimeOfDayFilterContractType type;
  return type;
}

bool TimeOfDayFilterContract::doesFilterApply(QELProcInfo&, bool) const {
  const std::tm local = FilterFacts::localNow();
  const DayTimeSpan* span = nullptr;
  if (DayTimeSpans && !DayTimeSpans->empty()) {
    // tm_wday runs from 0 for Sunday to 6 for Saturday, so it serves directly as the index.
    const std::size_t day = IsSameForAll ? 0 : static_cast<std::size_t>(local.tm_wday);
    if (day < DayTimeSpans->size()) span = &(*DayTimeSpans)[day];
  }
  // The seconds of the minute are left out and both ends are inclusive, so a window ending at
  // 61200 (17:00) still matches at 17:00:59.
  const double seconds = local.tm_hour * 3600.0 + local.tm_min * 60.0;
  const bool matches = span != nullptr && span->start <= seconds && seconds <= span->end;
  logMessage(kLogTrace, stdout, "{}: Current time {}:{} is {}between interval for filter {}",
             matches ? "MATCH" : "NOMATCH", local.tm_hour, local.tm_min, matches ? "" : "not ",
             ItemId);
  return matches;
}

}  // namespace qel
