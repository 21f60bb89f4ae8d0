#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/log/LogLevel.h"

namespace platform {

struct LogRecord {
  std::chrono::system_clock::time_point time;
  LogLevel level;
  std::string_view subsystem;
  std::string_view category;
  std::string_view message;
};

// A destination of log lines. Sinks are called from any thread and serialise themselves.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(const LogRecord& record) = 0;
};

// A message as an administrator reads it: the agent's logical locations named where Linux keeps
// them (FileSystemLayout), so a line names the file to look at.
std::string shownMessage(std::string_view message);

// "2026-12-13 07:30:00.123456+0000 zvcored[12:13] Error [com.velmora.zv.common:hashing] text"
std::string formatLogLine(const LogRecord& record);
// The same for a line that another process wrote.
std::string formatLogLine(const LogRecord& record, std::string_view program, pid_t pid,
                          long thread);

// The subsystem of a line that formatLogLine wrote; nothing for a line that does not start an
// entry (the further lines of a message that spans several).
std::optional<std::string_view> subsystemOfLogLine(std::string_view line);

}  // namespace platform
