#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace qel {

// What the watchdog has seen, for anyone looking at the process; written by the watchdog only.
extern std::atomic<std::uint64_t> watchdogCPUEvents;  // CPU warnings written
extern std::atomic<std::uint64_t> watchdogRAMEvents;  // memory warnings written
extern std::atomic<double> watchdogCPUPeak;           // highest CPU percentage seen
extern std::atomic<double> watchdogRAMPeak;           // highest resident size seen, in MB

// Reports high CPU and memory use of the enforcement service, once per interval, on a thread
// of its own: a warning when the CPU time used since the last look exceeds 20 % of the interval,
// and when the resident size exceeds 250 MB and has grown since the last look. It only reports:
// it never ends, slows or restarts anything. The first look counts all CPU time used since the
// process started.
class QELWatchdog {
 public:
  struct Usage {
    double cpuSeconds = 0;  // user plus system time of the whole process
    double residentMB = 0;
  };
  using Sampler = std::function<std::optional<Usage>()>;

  struct Settings {
    std::chrono::duration<double> interval{30};
    // The "watchdogInterval" timing setting.
    static Settings fromSettings();
  };

  static constexpr double kCpuPercentLimit = 20;
  static constexpr double kResidentLimitMB = 250;
  static constexpr const char* kThreadName = "com.velmora.qeld.watchdog";

  explicit QELWatchdog(Settings settings, Sampler sampler = ownUsage);
  ~QELWatchdog();
  QELWatchdog(const QELWatchdog&) = delete;
  QELWatchdog& operator=(const QELWatchdog&) = delete;

  void start();
  void stop();
  // One look: compares the usage with the previous one, warns and keeps it.
  void check(const Usage& usage);

  // This process's usage from /proc.
  static std::optional<Usage> ownUsage();

 private:
  void run();

  Settings settings_;
  Sampler sampler_;
  Usage previous_;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qel
