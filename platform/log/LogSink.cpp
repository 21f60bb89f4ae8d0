#include "platform/log/LogSink.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <utility>

#include "platform/root/FileSystemLayout.h"

namespace platform {
namespace {

// The process and thread ids of the calling thread, asked of the kernel once per thread: a
// daemon may log a line per file it scans, and each id is a system call. A forked child asks
// again.
std::atomic<unsigned> forkGeneration{0};

std::pair<pid_t, long> callerIds() {
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1); });
    return true;
  }();
  (void)registered;
  thread_local unsigned generation = ~0u;
  thread_local std::pair<pid_t, long> ids;
  if (const auto current = forkGeneration.load(); generation != current) {
    ids = {::getpid(), ::syscall(SYS_gettid)};
    generation = current;
  }
  return ids;
}

}  // namespace

std::string shownMessage(std::string_view message) {
  return FileSystemLayout::withLinuxLocations(message);
}

std::string formatLogLine(const LogRecord& record) {
  const auto [pid, thread] = callerIds();
  return formatLogLine(record, program_invocation_short_name, pid, thread);
}

std::string formatLogLine(const LogRecord& record, std::string_view program, pid_t pid,
                          long thread) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(record.time.time_since_epoch()) % 1'000'000;
  return fmt::format("{:%Y-%m-%d %H:%M:%S}.{:06d}+0000 {}[{}:{}] {} [{}:{}] {}\n",
                     fmt::gmtime(system_clock::to_time_t(record.time)), micros.count(), program,
                     pid, thread, logLevelName(record.level), record.subsystem, record.category,
                     shownMessage(record.message));
}

std::optional<std::string_view> subsystemOfLogLine(std::string_view line) {
  // Date, time, program with its ids and level come first, each followed by one blank.
  constexpr std::string_view kDateShape = "0000-00-00";
  if (line.size() < kDateShape.size() || line[4] != '-' || line[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (line[i] < '0' || line[i] > '9') return std::nullopt;
  size_t position = 0;
  for (int field = 0; field < 4; ++field) {
    position = line.find(' ', position);
    if (position == std::string_view::npos) return std::nullopt;
    ++position;
  }
  if (position >= line.size() || line[position] != '[') return std::nullopt;
  const size_t colon = line.find(':', position);
  const size_t close = line.find(']', position);
  if (colon == std::string_view::npos || close == std::string_view::npos || colon > close)
    return std::nullopt;
  return line.substr(position + 1, colon - position - 1);
}

}  // namespace platform
