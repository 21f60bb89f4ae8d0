#include "platform/log/LogSystem.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/files/SettingsFile.h"
#include "platform/files/UserFolders.h"
#include "platform/log/LogLevelFile.h"
#include "platform/log/linux/FileLogSink.h"
#include "platform/log/linux/JournalLogSink.h"
#include "platform/log/linux/StreamLogSink.h"
#include "platform/root/SystemRoot.h"

namespace platform {
namespace {

struct Routing {
  std::shared_mutex mutex;
  std::vector<std::shared_ptr<LogSink>> sinks;
  LogLevel defaultMinimum = LogLevel::Info;
  std::map<std::string, LogLevel, std::less<>> minimumBySubsystem;
  LogLevelFile::Levels configuredBySubsystem;
  // Counts changes of the levels, each made under the lock, so that threads can keep the
  // levels they looked up until the next change.
  std::atomic<std::uint64_t> levelsVersion = 0;
};

// The levels this thread looked up: every disabled line asks, often from many threads at once,
// and the shared lock alone costs more than the answer. Plain data, so that it is still there
// for lines written while the thread or the process ends.
struct SeenLevel {
  std::uint8_t length = 0;
  char subsystem[47] = {};
  LogLevel level = LogLevel::Info;
};
struct SeenLevels {
  std::uint64_t version = ~std::uint64_t{0};
  std::size_t count = 0;
  std::size_t next = 0;  // replaced next when full
  SeenLevel entries[8];
};
thread_local SeenLevels seenLevels;

Routing& routing() {
  static Routing* instance = new Routing();  // never destroyed: loggers may run during exit
  return *instance;
}

// What tells one version of the level file from the next without reading it.
using FileStamp = std::tuple<bool, ino_t, off_t, long, long, long, long>;

FileStamp stampOf(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return {};
  return {true,
          info.st_ino,
          info.st_size,
          info.st_mtim.tv_sec,
          info.st_mtim.tv_nsec,
          info.st_ctim.tv_sec,
          info.st_ctim.tv_nsec};
}

struct LevelFileWatch {
  std::mutex mutex;
  std::filesystem::path file;
  std::chrono::milliseconds interval{1000};
  bool started = false;
};

LevelFileWatch& levelFileWatch() {
  static LevelFileWatch* instance = new LevelFileWatch();  // never destroyed: its thread runs on
  return *instance;
}

void runLevelFileWatch() {
  auto& watch = levelFileWatch();
  std::filesystem::path appliedFile;
  FileStamp appliedStamp;
  for (;;) {
    std::filesystem::path file;
    std::chrono::milliseconds interval;
    {
      std::lock_guard lock(watch.mutex);
      file = watch.file;
      interval = watch.interval;
    }
    const auto stamp = stampOf(file);
    if (file != appliedFile || stamp != appliedStamp) {
      LogSystem::applyLevelFile(file);
      appliedFile = file;
      appliedStamp = stamp;
    }
    std::this_thread::sleep_for(interval);
  }
}

bool makeSystemLogFolder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return false;
  return ::chmod(folder.c_str(), 0700) == 0;
}

// A per-user program's folder must be its user's own: one another user made first is refused,
// and the program logs to no file (said once on standard error, since nothing logs yet).
bool makeUserLogFolder(const std::expected<std::filesystem::path, std::string>& folder) {
  auto made = folder ? UserFolders::makePrivateFolder(*folder)
                     : std::expected<void, std::string>(std::unexpected(folder.error()));
  if (!made) std::fprintf(stderr, "No log file: %s\n", made.error().c_str());
  return made.has_value();
}

// A daemon's errors on standard error while it starts, as bare "<program>: <message>" lines.
class StartErrorSink : public LogSink {
 public:
  explicit StartErrorSink(std::string programName) : programName_(std::move(programName)) {}
  void write(const LogRecord& record) override {
    if (record.level < LogLevel::Error) return;
    std::string line = programName_ + ": ";
    line.append(shownMessage(record.message));
    line += '\n';
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

 private:
  std::string programName_;
  std::mutex mutex_;
};

// Whether standard error is the journal stream the service manager connected (it says which in
// JOURNAL_STREAM, "<device>:<inode>"): a line written there reaches the journal a second time.
bool standardErrorIsTheJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat info {};
  if (!stream || ::fstat(STDERR_FILENO, &info) != 0) return false;
  return std::string_view(stream) ==
         std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

std::shared_ptr<LogSink>& startErrorSink() {
  static auto* sink = new std::shared_ptr<LogSink>();  // never destroyed: loggers run at exit
  return *sink;
}

LogLevel minimumLevelNow(std::string_view subsystem) {
  std::shared_lock lock(routing().mutex);
  if (const auto configured = routing().configuredBySubsystem.find(subsystem);
      configured != routing().configuredBySubsystem.end())
    return configured->second;
  const auto found = routing().minimumBySubsystem.find(subsystem);
  return found != routing().minimumBySubsystem.end() ? found->second : routing().defaultMinimum;
}

}  // namespace

void LogSystem::setUpProgram(const ProgramLogSetup& setup) {
  std::vector<std::shared_ptr<LogSink>> sinks;
  const bool toJournal = journalIsRunning();
  if (toJournal) {
    sinks.push_back(std::make_shared<JournalLogSink>(setup.programName));
  } else {
    const auto folder = setup.perUser
                            ? userLogFolder()
                            : std::expected<std::filesystem::path, std::string>(systemLogFolder());
    const bool made = setup.perUser ? makeUserLogFolder(folder) : makeSystemLogFolder(*folder);
    if (made)
      sinks.push_back(std::make_shared<FileLogSink>(*folder / (setup.programName + ".log")));
  }
  if (setup.foreground) {
    sinks.push_back(std::make_shared<StreamLogSink>(STDERR_FILENO));
  }
  // A daemon whose log is the journal its standard error also goes to has said it there already.
  const bool startErrors =
      setup.daemon && !setup.foreground && !(toJournal && standardErrorIsTheJournal());
  if (startErrors) sinks.push_back(std::make_shared<StartErrorSink>(setup.programName));
  {
    std::unique_lock lock(routing().mutex);
    startErrorSink() = startErrors ? sinks.back() : nullptr;
    routing().sinks = std::move(sinks);
  }
  watchLevelFile(LogLevelFile::path());
}

void LogSystem::startCompleted() {
  std::shared_ptr<LogSink> sink;
  {
    std::unique_lock lock(routing().mutex);
    sink = std::exchange(startErrorSink(), nullptr);
  }
  if (sink) removeSink(sink);
}

void LogSystem::addSink(std::shared_ptr<LogSink> sink) {
  std::unique_lock lock(routing().mutex);
  routing().sinks.push_back(std::move(sink));
}

void LogSystem::removeSink(const std::shared_ptr<LogSink>& sink) {
  std::unique_lock lock(routing().mutex);
  auto& sinks = routing().sinks;
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
}

void LogSystem::removeAllSinks() {
  std::unique_lock lock(routing().mutex);
  routing().sinks.clear();
}

void LogSystem::setDefaultMinimumLevel(LogLevel level) {
  std::unique_lock lock(routing().mutex);
  routing().defaultMinimum = level;
  ++routing().levelsVersion;
}

void LogSystem::setMinimumLevel(const std::string& subsystem, std::optional<LogLevel> level) {
  std::unique_lock lock(routing().mutex);
  if (level)
    routing().minimumBySubsystem[subsystem] = *level;
  else
    routing().minimumBySubsystem.erase(subsystem);
  ++routing().levelsVersion;
}

LogLevel LogSystem::minimumLevel(std::string_view subsystem) {
  // Read before the levels: a change after this is seen by the next call at the latest.
  const auto version = routing().levelsVersion.load(std::memory_order_acquire);
  auto& seen = seenLevels;
  if (seen.version != version) {
    seen.count = 0;
    seen.next = 0;
    seen.version = version;
  }
  for (std::size_t i = 0; i < seen.count; ++i) {
    const auto& entry = seen.entries[i];
    if (std::string_view(entry.subsystem, entry.length) == subsystem) return entry.level;
  }
  const auto level = minimumLevelNow(subsystem);
  if (subsystem.size() <= sizeof(SeenLevel::subsystem)) {
    std::size_t slot = seen.count;
    if (seen.count < std::size(seen.entries)) {
      ++seen.count;
    } else {
      slot = seen.next;
      seen.next = (seen.next + 1) % std::size(seen.entries);
    }
    auto& entry = seen.entries[slot];
    entry.length = static_cast<std::uint8_t>(subsystem.size());
    std::copy(subsystem.begin(), subsystem.end(), entry.subsystem);
    entry.level = level;
  }
  return level;
}

void LogSystem::applyLevelFile(const std::filesystem::path& file) {
  std::vector<std::string> skipped;
  auto levels = LogLevelFile::read(file, &skipped);
  if (!levels) {
    reportSettingsProblem(file, "cannot be used, as " + levels.error().message() +
                                    "; every subsystem keeps the level it had");
    return;
  }
  for (const auto& line : skipped)
    reportSettingsProblem(file, "the line \"" + line +
                                    "\" is not \"<subsystem> <level>\" with a level of debug, "
                                    "info, default, warning, error or fault; its subsystem keeps "
                                    "the program's own level");
  std::unique_lock lock(routing().mutex);
  routing().configuredBySubsystem = std::move(*levels);
  ++routing().levelsVersion;
}

void LogSystem::watchLevelFile(const std::filesystem::path& file,
                               std::chrono::milliseconds interval) {
  applyLevelFile(file);
  auto& watch = levelFileWatch();
  std::lock_guard lock(watch.mutex);
  watch.file = file;
  watch.interval = interval;
  if (watch.started) return;
  watch.started = true;
  std::thread(runLevelFileWatch).detach();
}

void LogSystem::dispatch(const LogRecord& record) {
  std::vector<std::shared_ptr<LogSink>> sinks;
  {
    std::shared_lock lock(routing().mutex);
    sinks = routing().sinks;
  }
  for (const auto& sink : sinks) sink->write(record);
}

std::filesystem::path LogSystem::systemLogFolder() {
  return SystemRoot::resolve(SystemRoot::kLogFolder);
}

std::expected<std::filesystem::path, std::string> LogSystem::userLogFolder() {
  auto account = UserFolders::currentAccount();
  if (!account) return std::unexpected(account.error());
  return account->home / UserFolders::kLogFolder;
}

bool LogSystem::journalIsRunning() {
  // The journal is the machine's: a program run in a temporary root (a test, the demo) keeps
  // its lines in that root's files, where whoever started it looks for them.
  if (SystemRoot::isRelocated()) return false;
  struct stat info {};
  return ::stat(kJournalSocket, &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace platform
