#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/log/LogLevel.h"
#include "platform/log/LogSink.h"

namespace platform {

struct ProgramLogSetup {
  std::string programName;
  // Root programs log under the root's log folder; per-user programs in a 0700 folder of their
  // user.
  bool perUser = false;
  // Also copy every line to standard error (a program run by hand).
  bool foreground = false;
};

// Process-wide routing of log lines to sinks, with a minimum level per subsystem.
class LogSystem {
 public:
  // Chooses the program's sinks: the journal when one runs, otherwise a size-capped log file;
  // standard error as well in the foreground. Replaces any sinks set before.
  static void setUpProgram(const ProgramLogSetup& setup);

  static void addSink(std::shared_ptr<LogSink> sink);
  static void removeSink(const std::shared_ptr<LogSink>& sink);
  static void removeAllSinks();

  // Lines below the minimum level of their subsystem are dropped before formatting.
  static void setDefaultMinimumLevel(LogLevel level);
  static void setMinimumLevel(const std::string& subsystem, std::optional<LogLevel> level);
  static LogLevel minimumLevel(std::string_view subsystem);

  static void dispatch(const LogRecord& record);

  // Where a program's log file goes when no journal runs.
  static std::filesystem::path logFolder(bool perUser);

  // True when a systemd journal is reachable from this process.
  static bool journalIsRunning();
};

}  // namespace platform
