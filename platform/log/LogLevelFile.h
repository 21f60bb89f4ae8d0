#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/log/LogLevel.h"

namespace platform {

// The levels an administrator set for single subsystems (diagnostic logging). They live in one
// file under the settings folder that every program of the agent reads and watches, so that a
// switch made by the core daemon reaches programs that are already running, per-user ones
// included. One line per subsystem, "<subsystem> <level>", with '#' starting a comment.
class LogLevelFile {
 public:
  using Levels = std::map<std::string, LogLevel, std::less<>>;

  static constexpr std::string_view kLogicalPath = "/etc/velmora/log-levels";

  // The file under the system root.
  static std::filesystem::path path();

  // The levels in the file; none when there is no file. A file that someone other than root
  // (or this process's user) could change is refused, since it steers root's log files.
  // Lines that are not "<subsystem> <known level>" go to `skipped` when given.
  static std::expected<Levels, std::error_code> read(const std::filesystem::path& file = path(),
                                                     std::vector<std::string>* skipped = nullptr);

  // Sets one subsystem's level, or with nothing removes it, replacing the file atomically
  // (readable by all, writable by its owner). Concurrent writers take turns.
  static std::expected<void, std::error_code> setLevel(const std::string& subsystem,
                                                       std::optional<LogLevel> level,
                                                       const std::filesystem::path& file = path());

  // Lines that are not "<subsystem> <known level>" are skipped (and given to `skipped`).
  static Levels parse(std::string_view text, std::vector<std::string>* skipped = nullptr);
  static std::string format(const Levels& levels);
};

}  // namespace platform
