// The fuzz build links no log system: every line is dropped before it is formatted.
#include "platform/log/Logger.h"

namespace platform {

bool Logger::isEnabled(LogLevel) const { return false; }
void Logger::log(LogLevel, std::string_view) const {}

}  // namespace platform
