#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/LogLevel.h"

namespace platform {

// How an operation of the log tool ended, as a command would report it: 0 for success.
struct LogToolResult {
  int status = 0;
  std::string output;
  std::string error;
};

// What the system log's administration tool does for the agent: collect the entries of chosen
// subsystems into a folder, and set or reset the level of one subsystem for every program.
class LogTool {
 public:
  virtual ~LogTool() = default;

  // The backend of this machine, unless a test installed another.
  static std::shared_ptr<LogTool> shared();
  // nullptr restores the machine's backend.
  static void setShared(std::shared_ptr<LogTool> tool);

  // The tool's name where a log line shows the command that ran.
  virtual std::string path() const = 0;

  // Creates the folder `output` (which must not exist) and writes into it every entry that
  // the subsystems logged and the system still keeps.
  virtual LogToolResult collect(const std::vector<std::string>& subsystems,
                                const std::filesystem::path& output) = 0;

  // Keeps the subsystem's lines down to `level` in every program of the agent; nothing gives
  // each program back its own choice.
  virtual LogToolResult setLevel(const std::string& subsystem, std::optional<LogLevel> level) = 0;
};

}  // namespace platform
