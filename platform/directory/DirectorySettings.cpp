#include "platform/directory/DirectorySettings.h"

#include <mutex>
#include <optional>

#include "platform/directory/Directory.h"
#include "platform/files/SettingsFile.h"
#include "platform/root/SystemRoot.h"

namespace platform {
namespace {

struct State {
  std::mutex mutex;
  std::optional<DirectorySettings> settings;
};

State& state() {
  static State* instance = new State();  // never destroyed: used by threads ending at exit
  return *instance;
}

DirectorySettings readSettings() {
  DirectorySettings settings;
  const auto file = readSettingsFile(SystemRoot::resolve(DirectorySettings::kSettingsFile));
  if (!file) return settings;
  if (auto root = file->find("accountRoot"); root != file->end() && root->is_string()) {
    std::filesystem::path path = root->get<std::string>();
    if (path.is_absolute()) settings.accountRoot = path.lexically_normal();
  }
  if (auto group = file->find("administratorsGroup"); group != file->end() && group->is_string()) {
    auto name = group->get<std::string>();
    if (isSafeAccountName(name)) settings.administratorsGroup = name;
  }
  return settings;
}

}  // namespace

DirectorySettings DirectorySettings::current() {
  auto& held = state();
  std::lock_guard lock(held.mutex);
  if (!held.settings) held.settings = readSettings();
  return *held.settings;
}

void DirectorySettings::set(const DirectorySettings& settings) {
  auto& held = state();
  std::lock_guard lock(held.mutex);
  held.settings = settings;
}

}  // namespace platform
