#pragma once

#include <string>
#include <string_view>

#include "platform/log/Logger.h"

namespace zv::eventprocessor {

// Every line of the event processing daemon goes to its own subsystem, one category per part.
inline constexpr std::string_view kLogSubsystem = "com.velmora.zv.eventprocessor";

namespace LogCategory {
inline constexpr std::string_view daemon = "eventprocessord";
inline constexpr std::string_view service = "eventprocessor";
inline constexpr std::string_view processEvents = "processevents";
inline constexpr std::string_view eventDatabase = "eventdatabase";
}  // namespace LogCategory

inline platform::Logger eventProcessorLogger(std::string_view category) {
  return platform::Logger(std::string(kLogSubsystem), std::string(category));
}

// The daemon's own channel, which the user resolution of the rows logs to as well.
inline const platform::Logger& eventProcessorDaemonLogger() {
  static const platform::Logger logger = eventProcessorLogger(LogCategory::daemon);
  return logger;
}

}  // namespace zv::eventprocessor
