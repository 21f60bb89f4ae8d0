#include "platform/xpc/XpcLimits.h"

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

std::optional<double> atLeast(const nlohmann::json& settings, const char* key, double floor,
                              bool floorAllowed) {
  const auto found = settings.find(key);
  if (found == settings.end() || !found->is_number()) return std::nullopt;
  const double value = found->get<double>();
  if (!std::isfinite(value) || value < floor || (value == floor && !floorAllowed))
    return std::nullopt;
  return value;
}

std::optional<double> positive(const nlohmann::json& settings, const char* key) {
  return atLeast(settings, key, 0, false);
}

XpcLimits readLimits() {
  XpcLimits limits;
  const auto settings = readSettingsFile(SystemRoot::resolve(XpcLimits::kSettingsFile));
  if (!settings) return limits;
  if (auto value = positive(*settings, "connectionsPerUser"))
    limits.connectionsPerUser = static_cast<std::size_t>(std::min(*value, 1e6));
  if (auto value = positive(*settings, "bufferedBytes"))
    limits.bufferedBytes = static_cast<std::size_t>(
        std::clamp(*value, static_cast<double>(kXpcMaximumMessageSize), 1e12));
  // No reader threads at all is allowed: every connection then shares the event loop.
  if (auto value = atLeast(*settings, "readerThreads", 0, true))
    limits.readerThreads = static_cast<std::size_t>(std::min(*value, 4096.0));
  if (auto value = positive(*settings, "unfinishedMessageTimeout"))
    limits.unfinishedMessageTimeout =
        std::chrono::milliseconds(static_cast<long>(std::clamp(*value, 0.001, 3600.0) * 1000));
  if (auto value = positive(*settings, "acceptRetryPause"))
    limits.acceptRetryPause =
        std::chrono::milliseconds(static_cast<long>(std::clamp(*value, 0.001, 60.0) * 1000));
  return limits;
}

}  // namespace

XpcLimits XpcLimits::current() {
  auto& held = state();
  std::lock_guard lock(held.mutex);
  if (!held.limits) held.limits = readLimits();
  return *held.limits;
}

void XpcLimits::set(const XpcLimits& limits) {
  auto& held = state();
  std::lock_guard lock(held.mutex);
  held.limits = limits;
}

}  // namespace platform
