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
    // The date library rounds the seconds it read before it checks the stream: after a failed
    // read GCC 12 sees an unset value, which the library then throws away.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    in >> date::parse(format, time);
#pragma GCC diagnostic pop
    if (!in.fail() && in.peek() == std::char_traits<char>::eof())
      return std::chrono::floor<std::chrono::milliseconds>(time);
  }
  return std::nullopt;
}

}  // namespace zv
