/*
 * Reads and changes a small text file that maps subsystems to log levels. Reading passes the text
 * through parse into a sorted map. A change locks the folder, reads the current map, alters one
 * entry and replaces the file with the text format makes; a step that fails ends the change before
 * anything is written.
 */
#include "platform/log/LogLevelFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "platform/files/AtomicFile.h"
#include "platform/io/UniqueFd.h"
#include "platform/root/SystemRoot.h"

namespace platform {
namespace {

constexpr std::uintmax_t kMaxFileBytes = 1 << 20;

std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

// Holds an exclusive lock on the file's folder while one writer reads, changes and replaces it.
// Closing the descriptor releases the lock.
std::expected<UniqueFd, std::error_code> lockFolder(const std::filesystem::path& folder) {
  // The folder is locked, not the file, because each change replaces the file: a lock on the old
  // one would not hold up a writer that opens the new one.
  UniqueFd locked(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!locked || ::flock(locked.get(), LOCK_EX) != 0) return std::unexpected(lastError());
  return locked;
}

}  // namespace

std::filesystem::path LogLevelFile::path() { return SystemRoot::resolve(kLogicalPath); }

std::expected<LogLevelFile::Levels, std::error_code> LogLevelFile::read(
    const std::filesystem::path& file, std::vector<std::string>* skipped) {
  auto text = readWholeFile(
      file, {.maxBytes = kMaxFileBytes, .followLinks = false, .trustedOwnerOnly = true});
  // No file means no levels set, which also lets setLevel create the first one.
  if (!text && text.error() == std::errc::no_such_file_or_directory) return Levels{};
  if (!text) return std::unexpected(text.error());
  return parse(*text, skipped);
}

std::expected<void, std::error_code> LogLevelFile::setLevel(const std::string& subsystem,
                                                            std::optional<LogLevel> level,
                                                            const std::filesystem::path& file) {
  // Blanks would split the name into several words, and '#' could turn its line into a comment.
  if (subsystem.empty() || subsystem.find_first_of(" \t\r\n#") != std::string::npos)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) return std::unexpected(error);
  const auto lock = lockFolder(file.parent_path());
  if (!lock) return std::unexpected(lock.error());
  // Read only once the lock is held, or a change made by another writer in between would be lost.
  auto levels = read(file);
  if (!levels) return std::unexpected(levels.error());
  if (level)
    (*levels)[subsystem] = *level;
  else
    levels->erase(subsystem);
  return writeFileAtomically(file, format(*levels), {.mode = 0644});
}

LogLevelFile::Levels LogLevelFile::parse(std::string_view text, std::vector<std::string>* skipped) {
  Levels levels;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string subsystem, levelName, extra;
    if (!(words >> subsystem) || subsystem.starts_with('#')) continue;  // blank or a comment
    const auto level = (words >> levelName) ? logLevelFromName(levelName) : std::nullopt;
    // A third word spoils the line: "a.b debug x" is skipped whole.
    if (!level || (words >> extra)) {
      if (skipped) skipped->push_back(line);
      continue;
    }
    // When a subsystem appears twice, its last valid line wins.
    levels[subsystem] = *level;
  }
  return levels;
}

std::string LogLevelFile::format(const Levels& levels) {
  std::string text = "# Log levels set by diagnostic logging: <subsystem> <level>\n";
  for (const auto& [subsystem, level] : levels) {
    text += subsystem;
    text += ' ';
    text += logLevelName(level);
    text += '\n';
  }
  return text;
}

}  // namespace platform
