#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/config/util/Url.h"

// Conventions of the management server's REST interface that are not carried by the records.
namespace zv::WireConventions {

inline constexpr std::string_view modifiedAfterQueryName = "modifiedAfter";

// The client-item-digests query: the time as whole seconds since 1970, cut toward zero, in
// decimal; "0" without a time.
Url::QueryItem modifiedAfterQueryItem(std::optional<std::chrono::system_clock::time_point> time);

}  // namespace zv::WireConventions
