/*
 * Drops lines below their subsystem's minimum level and stamps the rest with the current time
 * before LogSystem passes them on.
 */
#include "platform/log/Logger.h"

#include "platform/log/LogSystem.h"

namespace platform {

bool Logger::isEnabled(LogLevel level) const {
  return static_cast<int>(level) >= static_cast<int>(LogSystem::minimumLevel(subsystem_));
}

void Logger::log(LogLevel level, std::string_view message) const {
  if (!isEnabled(level)) return;
  LogSystem::dispatch(
      LogRecord{std::chrono::system_clock::now(), level, subsystem_, category_, message});
}

}  // namespace platform
