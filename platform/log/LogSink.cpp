#include "platform/log/LogSink.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

std::string formatLogLine(const LogRecord& record) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(record.time.time_since_epoch()) % 1'000'000;
  return fmt::format("{:%Y-%m-%d %H:%M:%S}.{:06d}+0000 {}[{}:{}] {} [{}:{}] {}\n",
                     fmt::gmtime(system_clock::to_time_t(record.time)), micros.count(),
                     program_invocation_short_name, getpid(), syscall(SYS_gettid),
                     logLevelName(record.level), record.subsystem, record.category, record.message);
}

}  // namespace platform
