#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "selfservice/core/text/DisplayLocale.h"

namespace wrenfield {

// Every way the application writes a date, in one place. A formatter is built once and used for
// many dates (a table's column); it is not shared between threads.
class DateFormatter {
 public:
  using Time = std::chrono::system_clock::time_point;

  enum class Style {
    // Medium date and medium time: the setting rows and the expiry of admin privileges
    // ("Jan 31, 2024, 8:15:00 AM").
    application,
    // Medium date and long time, with the zone: the agent configuration's last policy update.
    configuration,
    // Abbreviated date and standard time: the client items' "Last Updated" column and its search.
    table,
  };

  DateFormatter(Style style, const DisplayLocale& locale);
  ~DateFormatter();
  DateFormatter(DateFormatter&&) noexcept;
  DateFormatter& operator=(DateFormatter&&) noexcept;

  // A date ICU cannot write (far outside its calendar) gives an empty text.
  std::string format(Time time) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One date in a given style.
std::string formatDate(DateFormatter::Time time, DateFormatter::Style style,
                       const DisplayLocale& locale);

// The date and time a proposed log archive name carries: the numeric date and standard time,
// with ", " as " at ", "/" as "-" and ":" as "." ("3-14-2025 at 9.26.53 AM"), in the process's
// time zone (the control tool names its archives the same way).
std::string logArchiveNameDate(DateFormatter::Time time, const DisplayLocale& locale);

}  // namespace wrenfield
