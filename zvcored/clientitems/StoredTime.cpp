#include "zvcored/clientitems/StoredTime.h"

#include <algorithm>

namespace zv::StoredTime {

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t nowMilliseconds() { return nowSeconds() * 1000; }

Date dateFromMilliseconds(std::int64_t milliseconds) {
  // Rows written by other programs may hold any number: one beyond the clock's range stands
  // for the clock's first or last instant instead of wrapping round.
  constexpr auto kLimit =
      std::chrono::duration_cast<std::chrono::milliseconds>(Date::duration::max()).count();
  milliseconds = std::clamp(milliseconds, -kLimit, kLimit);
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::milliseconds(milliseconds)));
}

}  // namespace zv::StoredTime
