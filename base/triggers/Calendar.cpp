/*
 * Turns date fields into wall-clock times and instants and back, with integer arithmetic that
 * checks for overflow. wallClock does the field arithmetic without a zone and instant() applies
 * one; weekday, wholeDays and the comparisons all build on instant(). Fields that denote no
 * representable time give an empty optional, which the comparisons turn into false and a log
 * entry.
 */
#include "base/triggers/Calendar.h"

#include <date/date.h>

#include "base/config/log/LogCategories.h"

namespace zv {

namespace {

using date::days;
using std::chrono::microseconds;
using std::chrono::seconds;

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

const platform::Logger& calendarLogger() {
  static const platform::Logger log = commonLogger(LogCategory::dateComponents);
  return log;
}

// Rounds down where C++ division rounds toward zero: -1 / 12 gives 0, but here -1, the year
// before. The divisor must be positive.
std::int64_t floorDiv(std::int64_t value, std::int64_t divisor) {
  const auto quotient = value / divisor;
  return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

// The result runs from 0 to divisor - 1 even for negative values: -1 modulo 12 is 11.
std::int64_t floorMod(std::int64_t value, std::int64_t divisor) {
  return value - floorDiv(value, divisor) * divisor;
}

// Days from 1970-01-01 to the first of the month, for any year the caller has bounded.
std::int64_t daysFromCivil(std::int64_t year, std::int64_t month) {
  // January and February count as the end of the previous year, so a leap day is the last day of
  // its year and does not shift the months after it.
  year -= month <= 2 ? 1 : 0;
  const auto era = floorDiv(year, 400);
  const auto yearOfEra = year - era * 400;
  // Days before the month in a year that starts in March: March 0, April 31, May 61.
  const auto dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5;
  const auto dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // A 400-year era has 146097 days. For January 1970 the year is 1969, so era 4 and year 369 give
  // 584388 + 135080 - 719468 = 0.
  return era * 146097 + dayOfEra - 719468;
}

// a × factor + b, with overflow reported.
bool multiplyAdd(std::int64_t a, std::int64_t factor, std::int64_t b, std::int64_t& result) {
  // Since a is passed by value, callers may use one variable for both a and result.
  std::int64_t product = 0;
  return !__builtin_mul_overflow(a, factor, &product) &&
         !__builtin_add_overflow(product, b, &result);
}

const std::int64_t kFirstDay = date::sys_days(date::year::min() / 1 / 1).time_since_epoch().count();
const std::int64_t kLastDay =
    date::sys_days(date::year::max() / 12 / 31).time_since_epoch().count();

bool onlyOneHasTimeZone(const DateComponents& left, const DateComponents& right) {
  return left.timeZone.has_value() != right.timeZone.has_value();
}

}  // namespace

std::optional<LocalTime> Calendar::wallClock(const DateComponents& c) {
  constexpr std::int64_t kYearLimit = 1'000'000'000;
  std::int64_t monthOffset = 0;
  std::int64_t dayOffset = 0;
  std::int64_t monthIndex = 0;
  // Year and month merge into one count of months, which makes the month roll over: month 13 of
  // 2024 gives 24300, which is year 2025 and month index 0, January.
  if (__builtin_sub_overflow(c.month.value_or(1), 1, &monthOffset) ||
      __builtin_sub_overflow(c.day.value_or(1), 1, &dayOffset) ||
      !multiplyAdd(c.year.value_or(1), 12, monthOffset, monthIndex)) {
    return std::nullopt;
  }
  const auto year = floorDiv(monthIndex, 12);
  // This wide limit only keeps the unchecked arithmetic of daysFromCivil from overflowing. The
  // real range is tested at the end, because large day or time fields can still bring the result
  // back into it.
  if (year > kYearLimit || year < -kYearLimit) return std::nullopt;
  std::int64_t day = 0;
  if (__builtin_add_overflow(daysFromCivil(year, floorMod(monthIndex, 12) + 1), dayOffset, &day)) {
    return std::nullopt;
  }
  const auto nanosecond = c.nanosecond.value_or(0);
  std::int64_t total = 0;
  // Each step converts the total to the next smaller unit and adds that field, so excess carries
  // over by itself: day 0 with hour 25 becomes 90000 seconds, 01:00 on the next day.
  if (!multiplyAdd(day, 24, c.hour.value_or(0), total) ||
      !multiplyAdd(total, 60, c.minute.value_or(0), total) ||
      !multiplyAdd(total, 60, c.second.value_or(0), total) ||
      __builtin_add_overflow(total, floorDiv(nanosecond, kNanosecondsPerSecond), &total)) {
    return std::nullopt;
  }
  const auto wholeDay = floorDiv(total, kSecondsPerDay);
  if (wholeDay < kFirstDay || wholeDay > kLastDay) return std::nullopt;
  // Parts of a microsecond are dropped. A nanosecond field of -1 has already taken one second from
  // the total and leaves 999999 microseconds here.
  return LocalTime(seconds(total)) +
         microseconds(floorMod(nanosecond, kNanosecondsPerSecond) / 1000);
}

DateComponents Calendar::fields(LocalTime wallClock) {
  // Rounding down keeps the time of day from being negative for dates before 1970.
  const auto day = date::floor<days>(wallClock);
  const date::year_month_day civil(day);
  const date::hh_mm_ss time(date::floor<seconds>(wallClock - day));
  DateComponents result;
  result.year = static_cast<int>(civil.year());
  result.month = static_cast<unsigned>(civil.month());
  result.day = static_cast<unsigned>(civil.day());
  result.hour = time.hours().count();
  result.minute = time.minutes().count();
  result.second = time.seconds().count();
  return result;
}

std::optional<Instant> Calendar::instant(const DateComponents& components) const {
  const auto wall = wallClock(components);
  if (!wall) return std::nullopt;
  return components.timeZone.value_or(zone_).instantOf(*wall);
}

DateComponents Calendar::components(Instant instant) const {
  const auto wall = zone_.wallClockOf(instant);
  auto result = fields(wall);
  result.timeZone = zone_;
  // The wall clock counts microseconds, so the last three digits are always zero.
  result.nanosecond = (wall - date::floor<seconds>(wall)).count() * 1000;
  // c_encoding counts from 0 for Sunday.
  result.weekday = date::weekday(date::floor<days>(wall)).c_encoding() + 1;
  return result;
}

std::optional<std::int64_t> Calendar::weekday(const DateComponents& components) const {
  // A weekday derived from the date takes precedence over the field. The explicit this is needed
  // because the parameter hides the method of the same name.
  if (const auto moment = instant(components)) return this->components(*moment).weekday;
  return components.weekday;
}

std::optional<std::int64_t> Calendar::wholeDays(const DateComponents& from,
                                                const DateComponents& to) const {
  const auto start = instant(from);
  const auto end = instant(to);
  if (!start || !end) return std::nullopt;
  // Both instants are viewed in this calendar's zone, whatever zones the components carry, so days
  // are counted on one clock.
  const auto startWall = zone_.wallClockOf(*start);
  const auto endWall = zone_.wallClockOf(*end);
  const auto startDay = date::floor<days>(startWall);
  const auto endDay = date::floor<days>(endWall);
  std::int64_t count = (endDay - startDay).count();
  const auto startTime = startWall - startDay;
  const auto endTime = endWall - endDay;
  // The last day is not complete until the start's time of day is reached: 1 January 18:00 to 3
  // January 09:00 spans two dates but one whole day.
  if (count > 0 && endTime < startTime) --count;
  // The mirror case: from 3 January 09:00 back to 1 January 18:00 is -1, not -2.
  if (count < 0 && endTime > startTime) ++count;
  return count;
}

bool Calendar::isBefore(const DateComponents& left, const DateComponents& right) const {
  // Only this comparison has the check. In the other three, a side without a zone is read in this
  // calendar's zone.
  if (onlyOneHasTimeZone(left, right)) {
    calendarLogger().fault(
        "Error when comparing DateComponents (either both must have timeZone, or neither); '<' "
        "operator returning 'false'.");
    return false;
  }
  const auto a = instant(left);
  const auto b = instant(right);
  if (!a || !b) {
    calendarLogger().fault(
        "Error when comparing DateComponents (can't convert to Date); '<' operator returning "
        "'false'.");
    return false;
  }
  return *a < *b;
}

bool Calendar::isOnOrBefore(const DateComponents& left, const DateComponents& right) const {
  const auto a = instant(left);
  const auto b = instant(right);
  if (!a || !b) {
    calendarLogger().fault(
        "Error when comparing DateComponents (can't convert to Date); '<=' operator returning "
        "'false'.");
    return false;
  }
  return !(*b < *a);
}

bool Calendar::isAfter(const DateComponents& left, const DateComponents& right) const {
  const auto a = instant(left);
  const auto b = instant(right);
  if (!a || !b) {
    calendarLogger().fault(
        "Error when comparing DateComponents (can't convert to Date); '>' operator returning "
        "'false'.");
    return false;
  }
  return *a > *b;
}

bool Calendar::isOnOrAfter(const DateComponents& left, const DateComponents& right) const {
  const auto a = instant(left);
  const auto b = instant(right);
  if (!a || !b) {
    calendarLogger().fault(
        "Error when comparing DateComponents (can't convert to Date); '>=' operator returning "
        "'false'.");
    return false;
  }
  return !(*a < *b);
}

std::string Calendar::describe(std::optional<Instant> instant) {
  if (!instant) return "nil";
  return date::format("%F %T +0000", date::floor<seconds>(*instant));
}

}  // namespace zv
