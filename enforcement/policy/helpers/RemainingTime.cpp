/*
 * Formats the span between two time points as countdown text, dropping fractions of a second.
 */
#include "enforcement/policy/helpers/RemainingTime.h"

#include <fmt/format.h>

namespace qel {

std::string remainingTime(std::chrono::system_clock::time_point start,
                          std::chrono::system_clock::time_point end) {
  using namespace std::chrono;
  if (end <= start) return "00:00:00";
  const auto left = duration_cast<seconds>(end - start).count();
  const auto days = left / 86400;
  if (days >= 1) return fmt::format("{} {}", days, days == 1 ? "day" : "days");
  // Hours stay below 24 here: 86399 seconds give "23:59:59", 86400 already "1 day".
  return fmt::format("{:02}:{:02}:{:02}", left / 3600, left % 3600 / 60, left % 60);
}

}  // namespace qel
