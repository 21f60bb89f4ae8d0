#pragma once

#include "base/triggers/DailyCalendar.h"
#include "base/triggers/DaysOfWeek.h"

namespace zv {

// A daily window restricted to a set of weekdays.
class WeeklyCalendar final : public ScheduleCalendar {
 public:
  WeeklyCalendar(DailyCalendar dailyCalendar, DaysOfWeek includedDays)
      : includedDays_(includedDays), dailyCalendar_(std::move(dailyCalendar)) {}

  DaysOfWeek includedDays() const { return includedDays_; }
  const DailyCalendar& dailyCalendar() const { return dailyCalendar_; }

  // Whether the time falls on a permitted weekday; the daily window is not consulted.
  bool isTimeIncluded(const std::optional<DateComponents>& time,
                      const Calendar& calendar) const override;
  // The daily calendar's answer, moved a day at a time until it falls on a permitted weekday.
  // None when no weekday is permitted.
  std::optional<DateComponents> nextIncludedTime(const DateComponents& time,
                                                 const Calendar& calendar) const override;
  std::optional<LocalTime> unchangedUntil(LocalTime wallClock) const override;

 private:
  DaysOfWeek includedDays_;
  DailyCalendar dailyCalendar_;
};

}  // namespace zv
