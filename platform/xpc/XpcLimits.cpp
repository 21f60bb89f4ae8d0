/*
 * Reads the process's limits from the settings file and holds them behind a mutex. The first
 * current() reads the file, unless set() came earlier, and later calls copy the held value. A
 * usable number is brought into its range and replaces that one default.
 */
#include "platform/xpc/XpcLimits.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>

#include "platform/files/SettingsFile.h"
#include "platform/root/SystemRoot.h"
#include "platform/xpc/XpcMessage.h"

namespace platform {
namespace {

struct State {
  std::mutex mutex;
  std::optional<XpcLimits> limits;
};

State& state() {
  static State* instance = new State();  // never destroyed: connections may close at exit
  return *instance;
}

bool isPositive(double value) { return std::isfinite(value) && value > 0; }

XpcLimits readLimits() {
  XpcLimits limits;
  const auto settings = SettingsFile::read(SystemRoot::resolve(XpcLimits::kSettingsFile));
  reportUnusableSettings(settings, "every limit keeps its default");
  reportUnknownSettings(settings, {"connectionsPerUser", "bufferedBytes", "readerThreads",
                                   "unfinishedMessageTimeout", "acceptRetryPause"});
  // The fallback is only passed on as text; the default that holds is the one already in limits.
  const auto number = [&](const char* key, const char* expected, auto accept, auto fallback) {
    return settingsNumber(settings, key, expected, accept, fmt::format("{}", fallback));
  };
  // The cap comes before the cast, since converting a double that the integer type cannot hold is
  // undefined. A setting of 64.9 becomes 64.
  if (auto value =
          number("connectionsPerUser", "a positive number", isPositive, limits.connectionsPerUser))
    limits.connectionsPerUser = static_cast<std::size_t>(std::min(*value, 1e6));
  // The floor is the largest message size, so a setting of 1 still leaves room for one whole
  // message.
  if (auto value =
          number("bufferedBytes", "a positive number of bytes", isPositive, limits.bufferedBytes))
    limits.bufferedBytes = static_cast<std::size_t>(
        std::clamp(*value, static_cast<double>(kXpcMaximumMessageSize), 1e12));
  // No reader threads at all is allowed: every connection then shares the event loop.
  if (auto value = number(
          "readerThreads", "a number of threads",
          [](double threads) { return std::isfinite(threads) && threads >= 0; },
          limits.readerThreads))
    limits.readerThreads = static_cast<std::size_t>(std::min(*value, 4096.0));
  // Seconds become whole milliseconds: 0.5 gives 500, and 7200 is held to 3600 and gives 3600000.
  if (auto value = number("unfinishedMessageTimeout", "a positive number of seconds", isPositive,
                          limits.unfinishedMessageTimeout.count() / 1000.0))
    limits.unfinishedMessageTimeout =
        std::chrono::milliseconds(static_cast<long>(std::clamp(*value, 0.001, 3600.0) * 1000));
  if (auto value = number("acceptRetryPause", "a positive number of seconds", isPositive,
                          limits.acceptRetryPause.count() / 1000.0))
    limits.acceptRetryPause =
        std::chrono::milliseconds(static_cast<long>(std::clamp(*value, 0.001, 60.0) * 1000));
  return limits;
}

}  // namespace

XpcLimits XpcLimits::current() {
  auto& held = state();
  std::lock_guard lock(held.mutex);
  // Read with the mutex held, so callers that arrive together wait and get the same values.
  if (!held.limits) held.limits = readLimits();
  return *held.limits;
}

void XpcLimits::set(const XpcLimits& limits) {
  auto& held = state();
  std::lock_guard lock(held.mutex);
  held.limits = limits;
}

}  // namespace platform
