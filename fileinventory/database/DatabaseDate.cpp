/*
 * Converts between live time points, millisecond dates and the fixed 23-character text stored in
 * the database. Rounding comes first, so that writing a date and parsing it back gives the same
 * value.
 */
#include "fileinventory/database/DatabaseDate.h"

#include <fmt/format.h>

#include <charconv>

namespace zv::fileinventory {
namespace {

using namespace std::chrono;

constexpr auto kReferenceDate = sys_days(year(2001) / January / 1);

std::optional<int> number(std::string_view text, std::size_t at, std::size_t length) {
  int value = 0;
  const auto* first = text.data() + at;
  const auto [end, error] = std::from_chars(first, first + length, value);
  // from_chars stops at the first character that doesn't fit, so "1:" would pass as 1 without the
  // check of the end.
  if (error != std::errc() || end != first + length) return std::nullopt;
  return value;
}

}  // namespace

DatabaseDate roundedToMillisecond(system_clock::time_point time) {
  const auto sinceReference = duration_cast<nanoseconds>(time - kReferenceDate).count();
  // Half a millisecond is added to the magnitude and the sign put back later: 1.5 ms gives 2 and
  // -1.5 ms gives -2.
  const auto magnitude = (sinceReference < 0 ? -sinceReference : sinceReference) + 500'000;
  const auto rounded =
      milliseconds(sinceReference < 0 ? -(magnitude / 1'000'000) : magnitude / 1'000'000);
  return time_point_cast<milliseconds>(kReferenceDate) + rounded;
}

std::string databaseDateText(DatabaseDate date) {
  // floor, not truncation, keeps the time of day positive before 1970: -1 ms becomes 1969-12-31
  // 23:59:59.999.
  const auto day = floor<days>(date);
  const year_month_day ymd(day);
  const hh_mm_ss time(date - day);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count(),
                     time.subseconds().count());
}

std::optional<DatabaseDate> parseDatabaseDate(std::string_view text) {
  // 0123456789012345678901
  // yyyy-MM-dd HH:mm:ss.SSS
  if (text.size() != 23 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':' || text[19] != '.')
    return std::nullopt;
  const auto y = number(text, 0, 4), mo = number(text, 5, 2), d = number(text, 8, 2),
             h = number(text, 11, 2), mi = number(text, 14, 2), s = number(text, 17, 2),
             ms = number(text, 20, 3);
  if (!y || !mo || !d || !h || !mi || !s || !ms) return std::nullopt;
  const year_month_day ymd(year(*y), month(static_cast<unsigned>(*mo)),
                           day(static_cast<unsigned>(*d)));
  // Second 60 is accepted and carries over in the sum below, so 23:59:60 becomes midnight of the
  // next day.
  if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  return DatabaseDate(sys_days(ymd)) + hours(*h) + minutes(*mi) + seconds(*s) + milliseconds(*ms);
}

}  // namespace zv::fileinventory
