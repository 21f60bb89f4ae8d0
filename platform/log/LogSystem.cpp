#include "platform/log/LogSystem.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <shared_mutex>
#include <vector>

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
};

Routing& routing() {
  static Routing* instance = new Routing();  // never destroyed: loggers may run during exit
  return *instance;
}

std::filesystem::path userStateFolder() {
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state == '/')
    return std::filesystem::path(state) / "velmora" / "log";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/tmp") / ".local/state/velmora/log";
}

bool makePrivateFolder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return false;
  return ::chmod(folder.c_str(), 0700) == 0;
}

}  // namespace

void LogSystem::setUpProgram(const ProgramLogSetup& setup) {
  std::vector<std::shared_ptr<LogSink>> sinks;
  if (journalIsRunning()) {
    sinks.push_back(std::make_shared<JournalLogSink>(setup.programName));
  } else {
    const auto folder = logFolder(setup.perUser);
    if (makePrivateFolder(folder))
      sinks.push_back(std::make_shared<FileLogSink>(folder / (setup.programName + ".log")));
  }
  if (setup.foreground) sinks.push_back(std::make_shared<StreamLogSink>(STDERR_FILENO));
  std::unique_lock lock(routing().mutex);
  routing().sinks = std::move(sinks);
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
}

void LogSystem::setMinimumLevel(const std::string& subsystem, std::optional<LogLevel> level) {
  std::unique_lock lock(routing().mutex);
  if (level)
    routing().minimumBySubsystem[subsystem] = *level;
  else
    routing().minimumBySubsystem.erase(subsystem);
}

LogLevel LogSystem::minimumLevel(std::string_view subsystem) {
  std::shared_lock lock(routing().mutex);
  const auto found = routing().minimumBySubsystem.find(subsystem);
  return found != routing().minimumBySubsystem.end() ? found->second : routing().defaultMinimum;
}

void LogSystem::dispatch(const LogRecord& record) {
  std::vector<std::shared_ptr<LogSink>> sinks;
  {
    std::shared_lock lock(routing().mutex);
    sinks = routing().sinks;
  }
  for (const auto& sink : sinks) sink->write(record);
}

std::filesystem::path LogSystem::logFolder(bool perUser) {
  return perUser ? userStateFolder() : SystemRoot::resolve(SystemRoot::kLogFolder);
}

bool LogSystem::journalIsRunning() {
  struct stat info {};
  return ::stat("/run/systemd/journal/socket", &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace platform
