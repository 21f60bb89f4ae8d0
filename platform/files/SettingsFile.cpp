/*
 * Reads a JSON settings file once and hands out its members one at a time, checked by the caller's
 * own rule. SettingsFile::read leaves either a parsed object, a failure text, or neither when the
 * file is absent; the later calls work on that result and do not touch the disk. Every refused
 * value or file ends in a log line, and all such lines pass one process-wide filter that lets each
 * distinct text through once.
 */
#include "platform/files/SettingsFile.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "platform/files/AtomicFile.h"
#include "platform/log/Logger.h"

namespace platform {
namespace {

// whyUnreadable spells this limit out as "64 KiB", so the two have to change together.
constexpr std::uintmax_t kMaximumSettingsBytes = 64 * 1024;

const Logger& settingsLog() {
  static const Logger log("com.velmora.zv.common", "settings");
  return log;
}

// Whether this process has said this before.
bool firstTime(const std::string& line) {
  // The set is shared by errors and warnings from all threads, so looking up and adding have to
  // happen under one lock. It grows by one entry for each distinct line.
  static std::mutex mutex;
  static auto* said = new std::set<std::string>();  // never destroyed: read at exit too
  std::lock_guard lock(mutex);
  return said->insert(line).second;
}

std::string whyUnreadable(std::error_code error) {
  if (error == std::errc::permission_denied)
    return "it cannot be read, or someone other than root may change it";
  if (error == std::errc::file_too_large) return "it is larger than 64 KiB";
  return error.message();
}

// A member's value as the file has it, short enough for a log line.
std::string shown(const nlohmann::json& value) {
  // A dump of 65 bytes becomes its first 61 and "...", 64 in all; one of exactly 64 is kept whole.
  auto text = value.dump();
  return text.size() > 64 ? text.substr(0, 61) + "..." : text;
}

// The pointer leads into `settings.object`, so it holds only while `settings` lives unchanged. A
// member whose value is JSON null is found, and is then reported as the wrong kind.
const nlohmann::json* member(const SettingsFile& settings, std::string_view name) {
  if (!settings.object) return nullptr;
  const auto found = settings.object->find(name);
  return found == settings.object->end() ? nullptr : &*found;
}

void reportMember(const SettingsFile& settings, std::string_view name, std::string_view expected,
                  const nlohmann::json& value, std::string_view defaultText) {
  reportSettingsProblem(
      settings.path, "member \"" + std::string(name) + "\" is not " + std::string(expected) + ": " +
                         shown(value) + "; the default " + std::string(defaultText) + " is used");
}

}  // namespace

SettingsFile SettingsFile::read(const std::filesystem::path& file) {
  SettingsFile settings{.path = file};
  auto text = readWholeFile(
      file, {.maxBytes = kMaximumSettingsBytes, .followLinks = false, .trustedOwnerOnly = true});
  if (!text) {
    // A missing file leaves both `object` and `failure` empty, which is what absent() tests for.
    if (text.error() != std::errc::no_such_file_or_directory)
      settings.failure = whyUnreadable(text.error());
    return settings;
  }
  // The last argument turns exceptions off: bad JSON, an empty file included, comes back as a
  // discarded value.
  auto object = nlohmann::json::parse(*text, nullptr, false);
  if (object.is_discarded())
    settings.failure = "it is not valid JSON";
  else if (!object.is_object())
    settings.failure = "it holds no JSON object";
  else
    settings.object = std::move(object);
  return settings;
}

void reportSettingsProblem(const std::filesystem::path& file, const std::string& problem) {
  const auto line = file.string() + ": " + problem + ".";
  if (firstTime(line)) settingsLog().error("{}", line);
}

void reportUnusableSettings(const SettingsFile& settings, std::string_view consequence) {
  if (settings.failure)
    reportSettingsProblem(
        settings.path, "cannot be used, as " + *settings.failure + "; " + std::string(consequence));
}

std::optional<double> settingsNumber(const SettingsFile& settings, std::string_view name,
                                     std::string_view expected,
                                     const std::function<bool(double)>& accept,
                                     std::string_view defaultText) {
  const auto* value = member(settings, name);
  if (!value) return std::nullopt;
  // Whole numbers count too, so 30 reaches `accept` as 30.0, while "30" in quotes or true is
  // refused before `accept` is asked.
  if (value->is_number() && accept(value->get<double>())) return value->get<double>();
  reportMember(settings, name, expected, *value, defaultText);
  return std::nullopt;
}

std::optional<std::string> settingsText(const SettingsFile& settings, std::string_view name,
                                        std::string_view expected,
                                        const std::function<bool(const std::string&)>& accept,
                                        std::string_view defaultText) {
  const auto* value = member(settings, name);
  if (!value) return std::nullopt;
  if (value->is_string() && accept(value->get<std::string>())) return value->get<std::string>();
  reportMember(settings, name, expected, *value, defaultText);
  return std::nullopt;
}

void reportUnknownSettings(const SettingsFile& settings,
                           std::initializer_list<std::string_view> known) {
  if (!settings.object) return;
  for (const auto& [name, _] : settings.object->items()) {
    // The names are compared exactly, so a difference in case alone makes a member unknown.
    if (std::find(known.begin(), known.end(), name) != known.end()) continue;
    const auto line = settings.path.string() + ": member \"" + name +
                      "\" is not a setting of this file; it is ignored.";
    if (firstTime(line)) settingsLog().warning("{}", line);
  }
}

}  // namespace platform
