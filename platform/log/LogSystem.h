#pragma once

#include <chrono>
#include <expected>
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
  // A daemon: until startCompleted(), its error and fault lines also go to standard error as
  // "<program>: <message>", so that a start that fails says why where the service manager (or
  // whoever started it) shows it, whatever its log is; not when its log is the journal and its
  // standard error the journal stream (JOURNAL_STREAM), where the line is already.
  bool daemon = false;
};

// Process-wide routing of log lines to sinks, with a minimum level per subsystem.
class LogSystem {
 public:
  // Where a running journal takes lines.
  static constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

  // Chooses the program's sinks: the journal on a real installation (system root "/") when one
  // runs, otherwise a size-capped log file under the root;
  // standard error as well in the foreground. Replaces any sinks set before. Then applies the
  // level file and watches it for the life of the process.
  static void setUpProgram(const ProgramLogSetup& setup);

  // The daemon started: its errors go to its log alone from now on.
  static void startCompleted();

  static void addSink(std::shared_ptr<LogSink> sink);
  static void removeSink(const std::shared_ptr<LogSink>& sink);
  static void removeAllSinks();

  // Lines below the minimum level of their subsystem are dropped before formatting. A level
  // from the level file wins over the program's own choice, since an administrator set it.
  static void setDefaultMinimumLevel(LogLevel level);
  static void setMinimumLevel(const std::string& subsystem, std::optional<LogLevel> level);
  static LogLevel minimumLevel(std::string_view subsystem);

  // Takes the levels of the level file in place of those read before. A file that cannot be
  // read leaves them as they are; a missing file clears them.
  static void applyLevelFile(const std::filesystem::path& file);
  // Applies the file now and again whenever it changes, checking every `interval` on a thread
  // of its own. A later call moves the watch to another file.
  static void watchLevelFile(const std::filesystem::path& file,
                             std::chrono::milliseconds interval = std::chrono::seconds(1));

  static void dispatch(const LogRecord& record);

  // Where a program's log file goes when no journal runs: root programs' under the system
  // root, a per-user program's in its home (from the account database), or why it has none.
  static std::filesystem::path systemLogFolder();
  static std::expected<std::filesystem::path, std::string> userLogFolder();

  // True on a real installation (system root "/") where a systemd journal runs.
  static bool journalIsRunning();
};

}  // namespace platform
