#pragma once

#include <optional>
#include <string_view>

namespace platform {

// The unified log's levels, from the most to the least verbose. `Default` is the level of an
// ordinary log line that is neither informational nor an error.
enum class LogLevel : int { Debug = 0, Info = 1, Default = 2, Error = 3, Fault = 4 };

std::string_view logLevelName(LogLevel level);
std::optional<LogLevel> logLevelFromName(std::string_view name);

}  // namespace platform
