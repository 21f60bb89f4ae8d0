#pragma once

#include <optional>
#include <string_view>

namespace platform {

// The log's levels, from the most to the least verbose. `Default` is the level of an ordinary
// log line that is neither informational nor an error; `Warning` marks something an
// administrator should look at that is not a fault (the journal's warning priority), and
// `Error` a fault.
enum class LogLevel : int { Debug = 0, Info = 1, Default = 2, Warning = 3, Error = 4, Fault = 5 };

std::string_view logLevelName(LogLevel level);
std::optional<LogLevel> logLevelFromName(std::string_view name);

}  // namespace platform
