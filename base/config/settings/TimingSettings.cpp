/*
 * Looks up one interval by its key in the timing settings file and falls back to the caller's
 * default when the file or the value cannot be used.
 */
#include "base/config/settings/TimingSettings.h"

#include <fmt/format.h>

#include <cmath>

#include "platform/files/SettingsFile.h"
#include "platform/root/SystemRoot.h"

namespace zv {

std::filesystem::path TimingSettings::path() { return platform::SystemRoot::resolve(kLogicalPath); }

std::chrono::duration<double> TimingSettings::seconds(std::string_view key,
                                                      std::chrono::duration<double> defaultValue) {
  const auto settings = platform::SettingsFile::read(path());
  platform::reportUnusableSettings(settings, "every interval and time-out keeps its default");
  // The finite check keeps out infinity, which would pass the comparison with zero; zero itself is
  // refused too.
  const auto value = platform::settingsNumber(
      settings, key, "a positive number of seconds",
      [](double seconds) { return std::isfinite(seconds) && seconds > 0; },
      fmt::format("{} s", defaultValue.count()));
  return value ? std::chrono::duration<double>(*value) : defaultValue;
}

}  // namespace zv
