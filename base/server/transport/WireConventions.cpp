/*
 * Turns an optional time into a query item: 1500 ms before the epoch gives "-1", and a missing
 * time gives the same "0" as the epoch itself.
 */
#include "base/server/transport/WireConventions.h"

#include <string>

namespace zv::WireConventions {

Url::QueryItem modifiedAfterQueryItem(std::optional<std::chrono::system_clock::time_point> time) {
  // duration_cast truncates toward zero, also before 1970.
  const auto seconds =
      time ? std::chrono::duration_cast<std::chrono::seconds>(time->time_since_epoch()).count() : 0;
  return {std::string(modifiedAfterQueryName), std::to_string(seconds)};
}

}  // namespace zv::WireConventions
