#pragma once

#include <chrono>
#include <string>

namespace qel {

// The time left from start to end as the menu-bar countdown shows it: "1 day" or "<n> days"
// from a whole day on, otherwise "HH:mm:ss". An end before the start has nothing left:
// "00:00:00".
std::string remainingTime(std::chrono::system_clock::time_point start,
                          std::chrono::system_clock::time_point end);

}  // namespace qel
