/*
 * Gathers the stored entries of chosen subsystems into a new folder, and changes levels through
 * the level file. A collection draws either on the journal or on the programs' log files, not on
 * both. Journal entries are turned back into log lines in a single file; log files are read from
 * their tails, filtered entry by entry and written to one folder per source. The two collecting
 * helpers return an error text, or nullopt for success, and collect() stops at the first error.
 */
#include "platform/log/linux/LinuxLogTool.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include "platform/directory/Directory.h"
#include "platform/files/HeldFolder.h"
#include "platform/files/UserFolders.h"
#include "platform/log/LogLevelFile.h"
#include "platform/log/LogSystem.h"
#include "platform/log/linux/JournalLogSink.h"
#include "platform/root/SystemRoot.h"

namespace platform {
namespace {

using SubsystemSet = std::set<std::string, std::less<>>;

std::string errnoText(int error) { return std::strerror(error); }

LogToolResult failure(std::string error) { return {1, "", std::move(error)}; }

// The folder `below` inside `base`, reached without following a link at any step of `below`.
std::optional<HeldFolder> openFolderBelow(const std::filesystem::path& base,
                                          const std::filesystem::path& below) {
  auto held = HeldFolder::open(base);
  if (!held) return std::nullopt;
  // relative_path() drops a leading slash, so "/a/b" is looked up as "a/b" inside the base instead
  // of from the root.
  auto folder = held->folder(below.relative_path());
  if (!folder) return std::nullopt;
  return std::move(*folder);
}

// Takes current files and the ".1" files that FileLogSink leaves on rotation: "x.log" and
// "x.log.1" pass, ".x.log" and "x.log.2" do not.
bool isProgramLogName(const std::string& name) {
  return !name.starts_with('.') && (name.ends_with(".log") || name.ends_with(".log.1"));
}

// A folder that cannot be listed gives no names, just like an empty one.
std::vector<std::string> entryNames(const HeldFolder& folder) {
  std::vector<std::string> names;
  if (auto listing = folder.list())
    for (auto& entry : listing->entries)
      if (isProgramLogName(entry.name)) names.push_back(std::move(entry.name));
  return names;
}

// The last part of a regular file, at most the cap; nothing for anything else.
std::optional<std::string> readTail(const HeldFolder& folder, const std::string& name) {
  const auto file = folder.openFile(name);
  struct stat info {};
  if (!file || ::fstat(file->get(), &info) != 0) return std::nullopt;
  const auto size = static_cast<std::uintmax_t>(info.st_size);
  // With a cap of 10, a file of 25 bytes is read from offset 15 to its end, and one of 8 bytes
  // from offset 0.
  const std::uintmax_t length = std::min(size, LinuxLogTool::kMaxFileBytes);
  std::string text(length, '\0');
  std::uintmax_t done = 0;
  while (done < length) {
    const ssize_t got = ::pread(file->get(), text.data() + done, length - done,
                                static_cast<off_t>(size - length + done));
    // A read interrupted by a signal is tried again; another error or an early end of file keeps
    // what was read so far.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::uintmax_t>(got);
  }
  // The file can shrink after fstat, so the unread rest of the buffer is cut off instead of being
  // returned as null bytes.
  text.resize(done);
  return text;
}

// The entries of the subsystems, with the further lines of each kept entry.
std::string entriesOf(std::string_view text, const SubsystemSet& subsystems, std::size_t& count) {
  std::string kept;
  // A tail can begin in the middle of an entry. Lines before the first one that names a subsystem
  // are dropped, since their owner is unknown.
  bool keeping = false;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line =
        text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.size());
    // A line that names a subsystem starts an entry; any other line belongs to the entry above it.
    // A wanted entry with two further lines thus adds three lines to the text but one to the
    // count.
    if (const auto subsystem = subsystemOfLogLine(line)) {
      keeping = subsystems.contains(*subsystem);
      if (keeping) ++count;
    }
    if (keeping) kept += line;
  }
  return kept;
}

bool writeText(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  // Flushing here brings out a write error that would otherwise surface only when the stream
  // closes, after the result is returned.
  return static_cast<bool>(out.flush());
}

struct Collected {
  std::size_t entries = 0;
  std::size_t files = 0;
};

std::optional<std::string> collectFolder(const LogFileFolder& folder,
                                         const SubsystemSet& subsystems,
                                         const std::filesystem::path& output,
                                         Collected& collected) {
  const auto held = openFolderBelow(folder.base, folder.below);
  if (!held) return std::nullopt;  // a program that never ran there
  for (const auto& name : entryNames(*held)) {
    auto text = readTail(*held, name);
    if (!text) continue;
    std::size_t entries = 0;
    const std::string kept = entriesOf(*text, subsystems, entries);
    // Skipping before mkdir means that a source without wanted entries leaves no empty folder and
    // is not counted.
    if (entries == 0) continue;
    const auto target = output / folder.label;
    // EEXIST is normal from the second file of the same source on, for instance "x.log.1" after
    // "x.log".
    if (::mkdir(target.c_str(), 0700) != 0 && errno != EEXIST)
      return fmt::format("Cannot create {}: {}", target.string(), errnoText(errno));
    if (!writeText(target / name, kept))
      return fmt::format("Cannot write {}", (target / name).string());
    collected.entries += entries;
    ++collected.files;
  }
  return std::nullopt;
}

// Reverses priorityOf in JournalLogSink.cpp. Alert and emergency, which that function does not
// produce, count as faults; notice and unknown numbers become the default level.
LogLevel levelOfPriority(int priority) {
  switch (priority) {
    case LOG_DEBUG:
      return LogLevel::Debug;
    case LOG_INFO:
      return LogLevel::Info;
    case LOG_WARNING:
      return LogLevel::Warning;
    case LOG_ERR:
      return LogLevel::Error;
    case LOG_CRIT:
    case LOG_ALERT:
    case LOG_EMERG:
      return LogLevel::Fault;
    default:
      return LogLevel::Default;
  }
}

using JournalPtr = std::unique_ptr<sd_journal, decltype(&sd_journal_close)>;

// The journal hands out "NAME=value" in memory that it may reuse on a later call, so the value is
// copied. Only the first equals sign splits: "MESSAGE=a=b" gives "a=b". A field that the entry
// lacks gives an empty string.
std::string journalField(sd_journal* journal, const char* name) {
  const void* data = nullptr;
  size_t length = 0;
  if (sd_journal_get_data(journal, name, &data, &length) < 0) return {};
  const std::string_view field(static_cast<const char*>(data), length);
  const size_t equals = field.find('=');
  return equals == std::string_view::npos ? std::string() : std::string(field.substr(equals + 1));
}

std::optional<std::string> collectJournal(const std::vector<std::string>& subsystems,
                                          const std::filesystem::path& file, Collected& collected) {
  sd_journal* opened = nullptr;
  if (const int status = sd_journal_open(&opened, SD_JOURNAL_LOCAL_ONLY); status < 0)
    return fmt::format("Cannot open the journal: {}", errnoText(-status));
  JournalPtr journal(opened, sd_journal_close);
  for (const auto& subsystem : subsystems) {
    // Matches on the same field are alternatives to sd-journal, so an entry of any one of the
    // listed subsystems is selected.
    const std::string match = std::string(JournalLogSink::kSubsystemField) + "=" + subsystem;
    if (const int status = sd_journal_add_match(journal.get(), match.data(), match.size());
        status < 0)
      return fmt::format("Cannot select {}: {}", subsystem, errnoText(-status));
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  while (sd_journal_next(journal.get()) > 0) {
    std::uint64_t micros = 0;
    sd_journal_get_realtime_usec(journal.get(), &micros);
    const std::string subsystem = journalField(journal.get(), JournalLogSink::kSubsystemField);
    const std::string category = journalField(journal.get(), JournalLogSink::kCategoryField);
    const std::string message = journalField(journal.get(), "MESSAGE");
    const std::string priority = journalField(journal.get(), "PRIORITY");
    // The empty check matters: atoi("") is 0, which is LOG_EMERG, so an entry without a priority
    // would show as a fault instead of at the default level.
    const LogRecord record{
        std::chrono::system_clock::time_point(std::chrono::microseconds(micros)),
        levelOfPriority(priority.empty() ? LOG_NOTICE : std::atoi(priority.c_str())), subsystem,
        category, message};
    // Name and process id come from the entry, so that the line shows the program that logged it
    // and not the one collecting.
    out << formatLogLine(record, journalField(journal.get(), "SYSLOG_IDENTIFIER"),
                         std::atoi(journalField(journal.get(), "_PID").c_str()), 0);
    ++collected.entries;
  }
  // The journal counts as one source, even when no entry matched.
  collected.files = 1;
  if (!out.flush()) return fmt::format("Cannot write {}", file.string());
  return std::nullopt;
}

}  // namespace

LinuxLogTool::LinuxLogTool(std::filesystem::path levelFile, LogSources sources)
    : levelFile_(std::move(levelFile)), sources_(std::move(sources)) {}

// Leaves sources_ unset, so collect() looks the sources up anew each time and finds accounts added
// since the last collection.
LinuxLogTool::LinuxLogTool(std::filesystem::path levelFile) : levelFile_(std::move(levelFile)) {}

std::shared_ptr<LinuxLogTool> LinuxLogTool::forThisMachine() {
  return std::make_shared<LinuxLogTool>(LogLevelFile::path());
}

// If the account directory cannot be read, the sources found up to then are still returned, so the
// system folder can be collected without it.
LogSources LinuxLogTool::sourcesOfThisMachine() {
  LogSources sources;
  sources.journal = LogSystem::journalIsRunning();
  sources.folders.push_back({"system", LogSystem::systemLogFolder(), {}});
  auto node = directoryService().openNode(kLocalDefaultNode);
  if (!node) return sources;
  auto users = (*node)->records(kRecordTypeUsers);
  if (!users) return sources;
  for (const auto& user : *users) {
    const auto home = user.attributes.find(kAttributeHomeDirectory);
    // The name becomes part of a folder name in the output. With a slash, "user-a/b" would be two
    // levels, and the mkdir in collectFolder, which makes only one, would fail the whole
    // collection.
    if (home == user.attributes.end() || home->second.empty() || home->second.front().empty() ||
        user.name.empty() || user.name.find('/') != std::string::npos || user.name.starts_with('.'))
      continue;
    // The home is the base and the log folder the part below it, so links are refused from the
    // home downwards.
    sources.folders.push_back({"user-" + user.name, home->second.front(), UserFolders::kLogFolder});
  }
  return sources;
}

LogToolResult LinuxLogTool::collect(const std::vector<std::string>& subsystems,
                                    const std::filesystem::path& output) {
  // mkdir fails on an existing path, which keeps the rule that the output must be new, and it
  // needs the parent to exist. A later failure leaves the folder with what was written until then.
  if (::mkdir(output.c_str(), 0700) != 0)
    return failure(fmt::format("Cannot create {}: {}", output.string(), errnoText(errno)));
  const LogSources sources = sources_ ? *sources_ : sourcesOfThisMachine();
  Collected collected;
  if (sources.journal) {
    if (auto error = collectJournal(subsystems, output / "journal.log", collected))
      return failure(*error);
  } else {
    const SubsystemSet wanted(subsystems.begin(), subsystems.end());
    for (const auto& folder : sources.folders)
      if (auto error = collectFolder(folder, wanted, output, collected)) return failure(*error);
  }
  return {0,
          fmt::format("Collected {} entries from {} sources.", collected.entries, collected.files),
          ""};
}

// Changes only the file; running programs take up the new level through the watch that LogSystem
// keeps on it.
LogToolResult LinuxLogTool::setLevel(const std::string& subsystem, std::optional<LogLevel> level) {
  if (auto set = LogLevelFile::setLevel(subsystem, level, levelFile_); !set)
    return failure(fmt::format("Cannot change {}: {}", levelFile_.string(), set.error().message()));
  return {};
}

}  // namespace platform
