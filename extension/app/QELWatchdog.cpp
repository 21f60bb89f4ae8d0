/*
 * Samples the process's CPU time and resident memory in a loop on its own thread and compares each
 * sample with the one before. What is too high becomes a log warning and an event count, and the
 * peaks go into process-wide atomics that can be read without a lock. Sampling and checking run
 * outside the mutex, which covers starting the thread and the stop flag.
 */
#include "extension/app/QELWatchdog.h"

#include <pthread.h>
#include <unistd.h>

#include <string>

#include "base/config/settings/TimingSettings.h"
#include "enforcement/policy/log/LogMessage.h"
#include "platform/process/ProcStat.h"

namespace qel {

std::atomic<std::uint64_t> watchdogCPUEvents{0};
std::atomic<std::uint64_t> watchdogRAMEvents{0};
std::atomic<double> watchdogCPUPeak{0};
std::atomic<double> watchdogRAMPeak{0};

namespace {

void raise(std::atomic<double>& peak, double value) {
  // Load and store are separate steps, which is enough with one writing thread; a second could put
  // a lower peak over a higher one.
  if (value > peak.load()) peak.store(value);
}

}  // namespace

QELWatchdog::Settings QELWatchdog::Settings::fromSettings() {
  Settings defaults;
  return {zv::TimingSettings::seconds("watchdogInterval", defaults.interval)};
}

QELWatchdog::QELWatchdog(Settings settings, Sampler sampler)
    : settings_(settings), sampler_(std::move(sampler)) {}

QELWatchdog::~QELWatchdog() { stop(); }

std::optional<QELWatchdog::Usage> QELWatchdog::ownUsage() {
  const auto stat = platform::readProcEntry(::getpid(), "stat");
  const auto statm = platform::readProcEntry(::getpid(), "statm");
  if (!stat || !statm) return std::nullopt;
  const auto times = platform::parseProcStat(*stat);
  const auto pages = platform::parseProcStatmResident(*statm);
  if (!times || !pages) return std::nullopt;
  // At 100 ticks a second, 250 ticks are 2.5 seconds; 64000 pages of 4096 bytes are 250 MB.
  const auto ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const auto pageBytes = static_cast<double>(::sysconf(_SC_PAGESIZE));
  return Usage{static_cast<double>(times->userTime + times->systemTime) / ticks,
               static_cast<double>(*pages) * pageBytes / 1024 / 1024};
}

void QELWatchdog::check(const Usage& usage) {
  const double seconds = settings_.interval.count();
  // With a 30 second interval, 6 seconds of CPU time give 20 %, which does not warn yet; 7.5 give
  // 25 %, which does.
  const double cpuPercent = (usage.cpuSeconds - previous_.cpuSeconds) / seconds * 100;
  if (cpuPercent > kCpuPercentLimit) {
    logMessage(kLogWarning, stderr,
               "Watchdog: potentially high CPU use, ~{:.2f}% over last {} seconds.", cpuPercent,
               static_cast<long long>(seconds));
    ++watchdogCPUEvents;
  }
  raise(watchdogCPUPeak, cpuPercent);
  // Readings of 260, 260, 255 and 258 MB warn at the first and the last.
  if (usage.residentMB > kResidentLimitMB && usage.residentMB > previous_.residentMB) {
    logMessage(kLogWarning, stderr, "Watchdog: potentially high RAM use, RSS is {:.2f}MB.",
               usage.residentMB);
    ++watchdogRAMEvents;
  }
  raise(watchdogRAMPeak, usage.residentMB);
  previous_ = usage;
}

void QELWatchdog::start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return;
  // A flag left set by an earlier stop would end the new thread after one look.
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
}

void QELWatchdog::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    stopped_.notify_all();
  }
  // Joined without the mutex, which run() must take again to leave its wait.
  if (thread_.joinable()) thread_.join();
}

void QELWatchdog::run() {
  // Thread names are cut to 15 characters: the end of the name tells it apart.
  const std::string name = kThreadName;
  ::pthread_setname_np(::pthread_self(), name.substr(name.size() - 15).c_str());
  for (;;) {
    if (auto usage = sampler_()) check(*usage);
    std::unique_lock lock(mutex_);
    if (stopped_.wait_for(lock, settings_.interval, [this] { return stopping_; })) return;
  }
}

}  // namespace qel
