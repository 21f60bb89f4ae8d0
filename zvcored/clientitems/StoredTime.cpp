#include "zvcored/clientitems/StoredTime.h"

namespace zv::StoredTime {

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t nowMilliseconds() { return nowSeconds() * 1000; }

Date dateFromMilliseconds(std::int64_t milliseconds) {
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::milliseconds(milliseconds)));
}

}  // namespace zv::StoredTime
