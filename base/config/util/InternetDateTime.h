#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zv {

// Points in time as the event database and the events made from it write them: ISO 8601
// internet date-time in UTC with milliseconds, "2024-05-06T07:08:09.010Z".
using MillisecondTime = std::chrono::sys_time<std::chrono::milliseconds>;

// The time cut (not rounded) to the millisecond.
std::string internetDateTimeText(std::chrono::system_clock::time_point time);

// Reads that form and the same with fewer or more fraction digits, without a fraction, or with a
// numeric offset ("+02:00") in place of "Z"; nothing for any other text.
std::optional<MillisecondTime> parseInternetDateTime(std::string_view text);

}  // namespace zv
