#pragma once

#include <optional>

#include "base/triggers/ScheduleCalendar.h"
#include "base/triggers/TimeOfDay.h"

namespace zv {

// A window of each day from `start` (included) to `end` (excluded). When end is earlier than
// start the window crosses midnight; when they are equal the whole day is permitted. Without
// either bound nothing is reported as included and every time is its own next included time.
class DailyCalendar final : public ScheduleCalendar {
 public:
  DailyCalendar() = default;
  DailyCalendar(std::optional<TimeOfDay> start, std::optional<TimeOfDay> end)
      : start_(start), end_(end) {}

  const std::optional<TimeOfDay>& start() const { return start_; }
  const std::optional<TimeOfDay>& end() const { return end_; }

  bool isTimeIncluded(const std::optional<DateComponents>& time,
                      const Calendar& calendar) const override;
  // The time itself when it lies in the window (in the calendar's zone); the same day's window
  // start when it lies before the window; else the next day's window start (both without zone,
  // the day not normalised).
  std::optional<DateComponents> nextIncludedTime(const DateComponents& time,
                                                 const Calendar& calendar) const override;
  std::optional<LocalTime> unchangedUntil(LocalTime wallClock) const override;

  friend bool operator==(const DailyCalendar& left, const DailyCalendar& right) {
    return left.start_ == right.start_ && left.end_ == right.end_;
  }

 private:
  bool includes(const TimeOfDay& time) const;

  std::optional<TimeOfDay> start_;
  std::optional<TimeOfDay> end_;
};

}  // namespace zv
