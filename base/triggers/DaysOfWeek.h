#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "base/triggers/TriggerError.h"

namespace zv {

// A set of weekdays, one bit each: Sunday 1, Monday 2, Tuesday 4 ... Saturday 64. Any raw value
// can be held, bits outside the seven days included.
class DaysOfWeek {
 public:
  constexpr DaysOfWeek() = default;
  constexpr explicit DaysOfWeek(std::int64_t rawValue) : raw_(rawValue) {}

  static const DaysOfWeek none;
  static const DaysOfWeek sunday;
  static const DaysOfWeek monday;
  static const DaysOfWeek tuesday;
  static const DaysOfWeek wednesday;
  static const DaysOfWeek thursday;
  static const DaysOfWeek friday;
  static const DaysOfWeek saturday;
  static const DaysOfWeek weekdays;
  static const DaysOfWeek weekend;
  static const DaysOfWeek allDays;

  // The seven single days, Sunday first.
  static std::array<DaysOfWeek, 7> allCases();

  // The day names of trigger XML separated by single spaces: "Sunday" to "Saturday",
  // "Weekdays", "Weekend" and "AllDays", case-sensitive. Any other piece, an empty one included,
  // is an error naming the whole text.
  static std::expected<DaysOfWeek, TriggerError> fromText(std::string_view text);

  constexpr std::int64_t rawValue() const { return raw_; }
  constexpr bool isEmpty() const { return raw_ == 0; }
  constexpr bool contains(DaysOfWeek other) const { return (raw_ & other.raw_) == other.raw_; }
  // Whether the set holds the calendar weekday (1 Sunday to 7 Saturday); false for any other
  // number.
  bool containsWeekday(std::int64_t weekday) const;
  void insert(DaysOfWeek other) { raw_ |= other.raw_; }
  constexpr DaysOfWeek united(DaysOfWeek other) const { return DaysOfWeek(raw_ | other.raw_); }
  constexpr DaysOfWeek intersected(DaysOfWeek other) const { return DaysOfWeek(raw_ & other.raw_); }
  // The position of a single day in allCases (Sunday 0 ... Saturday 6); 7 for anything else.
  int zeroIndex() const;

  friend constexpr bool operator==(DaysOfWeek, DaysOfWeek) = default;

 private:
  std::int64_t raw_ = 0;
};

inline constexpr DaysOfWeek DaysOfWeek::none{0};
inline constexpr DaysOfWeek DaysOfWeek::sunday{1};
inline constexpr DaysOfWeek DaysOfWeek::monday{2};
inline constexpr DaysOfWeek DaysOfWeek::tuesday{4};
inline constexpr DaysOfWeek DaysOfWeek::wednesday{8};
inline constexpr DaysOfWeek DaysOfWeek::thursday{16};
inline constexpr DaysOfWeek DaysOfWeek::friday{32};
inline constexpr DaysOfWeek DaysOfWeek::saturday{64};
inline constexpr DaysOfWeek DaysOfWeek::weekdays{62};
inline constexpr DaysOfWeek DaysOfWeek::weekend{65};
inline constexpr DaysOfWeek DaysOfWeek::allDays{127};

}  // namespace zv
