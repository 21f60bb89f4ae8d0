#include "base/config/settings/TimingSettings.h"

#include <cmath>

#include "platform/files/SettingsFile.h"
#include "platform/root/SystemRoot.h"

namespace zv {

std::filesystem::path TimingSettings::path() { return platform::SystemRoot::resolve(kLogicalPath); }

std::chrono::duration<double> TimingSettings::seconds(std::string_view key,
                                                      std::chrono::duration<double> defaultValue) {
  const auto settings = platform::readSettingsFile(path());
  if (!settings) return defaultValue;
  const auto found = settings->find(key);
  if (found == settings->end() || !found->is_number()) return defaultValue;
  const double value = found->get<double>();
  if (!std::isfinite(value) || value <= 0) return defaultValue;
  return std::chrono::duration<double>(value);
}

}  // namespace zv
