#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel {

// Levels of the enforcement family's log function.
inline constexpr int kLogError = 0;
inline constexpr int kLogWarning = 1;
inline constexpr int kLogInfo = 2;
inline constexpr int kLogDebug = 3;
inline constexpr int kLogTrace = 4;

// Writes one line when level is at most the process's level (information unless the process
// was started with "--debug" or "--trace"). With "--nosyslog" the bare message goes to the given
// stream; otherwise to the log as "DravikQEL <letter>: <message>", subsystem "com.velmora.qel",
// category "default", errors at error level, warnings at warning level and the rest at the
// default level.
void logMessageText(int level, std::FILE* stream, std::string_view message);

// Whether a line of the level would be written; lines below it are not even formatted, since
// every filter decision has its trace line.
bool logMessageEnabled(int level);

template <typename... Args>
void logMessage(int level, std::FILE* stream, fmt::format_string<Args...> format, Args&&... args) {
  if (!logMessageEnabled(level)) return;
  logMessageText(level, stream, fmt::format(format, std::forward<Args>(args)...));
}

// The level and stream mode come from the process's arguments on the first logged message;
// tests set them from given arguments instead.
void configureLogMessageForTesting(const std::vector<std::string>& arguments);

}  // namespace qel
