#include "base/config/settings/TimingSettings.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/files/AtomicFile.h"
#include "platform/root/SystemRoot.h"

namespace zv {

std::filesystem::path TimingSettings::path() { return platform::SystemRoot::resolve(kLogicalPath); }

std::chrono::duration<double> TimingSettings::seconds(std::string_view key,
                                                      std::chrono::duration<double> defaultValue) {
  auto text = platform::readWholeFile(
      path(), {.maxBytes = 64 * 1024, .followLinks = false, .trustedOwnerOnly = true});
  if (!text) return defaultValue;
  const auto settings = nlohmann::json::parse(*text, nullptr, false);
  if (!settings.is_object()) return defaultValue;
  const auto found = settings.find(key);
  if (found == settings.end() || !found->is_number()) return defaultValue;
  const double value = found->get<double>();
  if (!std::isfinite(value) || value <= 0) return defaultValue;
  return std::chrono::duration<double>(value);
}

}  // namespace zv
