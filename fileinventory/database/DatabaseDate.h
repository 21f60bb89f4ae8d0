#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zv::fileinventory {

// A date as the file hash database keeps it: to the millisecond, so that a stored date compares
// equal to the live value it was made from and the freshness test needs no tolerance.
using DatabaseDate = std::chrono::sys_time<std::chrono::milliseconds>;

// The nearest millisecond, halves away from zero (counted from 2001-01-01, the reference date of
// the stored form).
DatabaseDate roundedToMillisecond(std::chrono::system_clock::time_point time);

// "yyyy-MM-dd HH:mm:ss.SSS" in UTC.
std::string databaseDateText(DatabaseDate date);
// The stored text back; nothing for any other text.
std::optional<DatabaseDate> parseDatabaseDate(std::string_view text);

}  // namespace zv::fileinventory
