#pragma once

#include <compare>
#include <string_view>

namespace zv::tasks {

// Orders texts as people read numbers in them: runs of digits by their value, everything else
// byte by byte (case-sensitive, no locale), so "1.10.0" comes after "1.9.0". A run's value is
// compared by its length without leading zeros, then digit by digit, so no run is too long.
std::strong_ordering naturalCompare(std::string_view a, std::string_view b);

}  // namespace zv::tasks
