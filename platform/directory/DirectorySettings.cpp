/*
 * Reads the directory settings from their file and holds one copy for the process. The first call
 * of current loads that copy, set replaces it, and read looks at the file without touching it. An
 * unusable member leaves a refusal in the result, which callers must check before relying on the
 * other fields.
 */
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

constexpr std::string_view kRefused = "no account is read or changed";

}  // namespace

DirectorySettings DirectorySettings::read() {
  DirectorySettings settings;
  const auto file = SettingsFile::read(SystemRoot::resolve(DirectorySettings::kSettingsFile));
  reportUnknownSettings(file, {"accountRoot", "administratorsGroup"});
  if (file.failure) {
    reportUnusableSettings(file, kRefused);
    settings.refusal = file.path.string() + " cannot be used, as " + *file.failure;
    return settings;
  }
  // Each bad member is reported, but the refusal keeps only the last one: with both bad it names
  // "administratorsGroup".
  const auto refuse = [&](std::string_view member, std::string_view expected) {
    reportSettingsProblem(file.path, "member \"" + std::string(member) + "\" is not " +
                                         std::string(expected) + "; " + std::string(kRefused));
    settings.refusal = file.path.string() + " has no usable \"" + std::string(member) + "\"";
  };
  if (!file.object) return settings;
  const auto& object = *file.object;
  if (const auto root = object.find("accountRoot"); root != object.end()) {
    // Normalising is purely textual and follows no links: "/srv/a/../fixture" becomes
    // "/srv/fixture".
    if (root->is_string() && std::filesystem::path(root->get<std::string>()).is_absolute())
      settings.accountRoot = std::filesystem::path(root->get<std::string>()).lexically_normal();
    else
      refuse("accountRoot", "an absolute path");
  }
  if (const auto group = object.find("administratorsGroup"); group != object.end()) {
    if (group->is_string() && isSafeAccountName(group->get<std::string>()))
      settings.administratorsGroup = group->get<std::string>();
    else
      refuse("administratorsGroup", "a group name");
  }
  return settings;
}

DirectorySettings DirectorySettings::current() {
  auto& held = state();
  std::lock_guard lock(held.mutex);
  // The file is read with the lock held, so concurrent first callers share one reading. For that
  // reason read must not call current, which would lock the same mutex again.
  if (!held.settings) held.settings = read();
  return *held.settings;
}

void DirectorySettings::set(const DirectorySettings& settings) {
  auto& held = state();
  std::lock_guard lock(held.mutex);
  held.settings = settings;
}

}  // namespace platform
