#include "authplugin/AuthPluginSettings.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/log/Logger.h"
#include "platform/root/SystemRoot.h"

namespace authplugin {
namespace {

constexpr const char* kSettingsFile = "authorization.json";

void readSeconds(const nlohmann::json& settings, const char* key,
                 std::chrono::milliseconds& value) {
  auto found = settings.find(key);
  if (found == settings.end() || !found->is_number() || *found < 0 || *found > 86400) return;
  value = std::chrono::milliseconds(static_cast<long long>(found->get<double>() * 1000));
}

}  // namespace

AuthPluginSettings AuthPluginSettings::load() {
  AuthPluginSettings settings;
  std::ifstream file(platform::SystemRoot::resolve(
      std::filesystem::path(platform::SystemRoot::kSettingsFolder) / kSettingsFile));
  if (!file) return settings;
  auto json = nlohmann::json::parse(file, nullptr, false);
  if (!json.is_object()) {
    platform::Logger("com.velmora.qel.authplugin", "authd")
        .error("Unusable settings file {}: keeping the default time limits", kSettingsFile);
    return settings;
  }
  readSeconds(json, "answerTimeout", settings.answerTimeout);
  readSeconds(json, "acceptanceWait", settings.acceptanceWait);
  return settings;
}

}  // namespace authplugin
