#include "base/config/util/InternetDateTime.h"

#include <date/date.h>

#include <sstream>

namespace zv {

std::string internetDateTimeText(std::chrono::system_clock::time_point time) {
  return date::format("%FT%TZ", std::chrono::floor<std::chrono::milliseconds>(time));
}

std::optional<MillisecondTime> parseInternetDateTime(std::string_view text) {
  // Digits beyond the millisecond are read and dropped.
  using Fine = std::chrono::sys_time<std::chrono::nanoseconds>;
  for (const char* format : {"%FT%TZ", "%FT%T%Ez"}) {
    std::istringstream in{std::string(text)};
    Fine time;
    in >> date::parse(format, time);
    if (!in.fail() && in.peek() == std::char_traits<char>::eof())
      return std::chrono::floor<std::chrono::milliseconds>(time);
  }
  return std::nullopt;
}

}  // namespace zv
