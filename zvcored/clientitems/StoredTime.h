#pragma once

#include <chrono>
#include <cstdint>

// Times as the client item database holds them: whole seconds since 1970 (the fraction
// dropped), or those seconds times 1000 in the millisecond columns.
namespace zv::StoredTime {

using Date = std::chrono::system_clock::time_point;

std::int64_t nowSeconds();
std::int64_t nowMilliseconds();
// A stored millisecond count as a date, the fraction of a second kept.
Date dateFromMilliseconds(std::int64_t milliseconds);

}  // namespace zv::StoredTime
