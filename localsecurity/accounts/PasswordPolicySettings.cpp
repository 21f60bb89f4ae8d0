/*
 * Reads the machine's password rules from the login.defs, pwquality, PAM and faillock files under
 * an account root and turns them into the global policy. It works in two steps: read gathers the
 * settings as text under fixed keys, and policyOf parses that text into 32-bit numbers. The two
 * must agree on the key names and on the units, since ages and lockout times are stored in minutes
 * and reported in seconds. The line helpers return views into the file text, so values are copied
 * into strings before they are handed out.
 */
#include "localsecurity/accounts/PasswordPolicySettings.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/config/util/StringHelpers.h"
#include "platform/files/AtomicFile.h"

namespace zv::localsecurity::PasswordPolicySettings {
namespace {

// Settings files are a few kilobytes; anything larger is not one.
constexpr std::uintmax_t kMaxSettingsBytes = 1 << 20;
constexpr std::int64_t kNeverExpiresDays = 99999;
constexpr std::int64_t kMinutesPerDay = 1440;
constexpr std::int64_t kSecondsPerMinute = 60;

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// The lines of a settings file without comments and surrounding blanks, empty ones left out.
std::vector<std::string_view> settingLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = trimmed(text.substr(0, end));
    // The last line may lack a newline. The whole rest is dropped then, since npos + 1 wraps to 0
    // and the loop would never end.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.front() != '#') lines.push_back(line);
  }
  return lines;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> found;
  while (!(line = trimmed(line)).empty()) {
    const auto end = line.find_first_of(" \t");
    found.push_back(line.substr(0, end));
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  }
  return found;
}

std::optional<std::int32_t> settingValue(const Settings& settings, std::string_view key) {
  const auto found = settings.find(key);
  if (found == settings.end()) return std::nullopt;
  return decimalInteger<std::int32_t>(found->second);
}

// Limits instead of wrapping: 99998 days is 143997120 minutes or 8639827200 seconds, which becomes
// 2147483647, the same value as kNoLimit.
std::int32_t saturated(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::optional<std::string> fileText(const std::filesystem::path& file) {
  auto text = platform::readWholeFile(file, {.maxBytes = kMaxSettingsBytes});
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::optional<std::string> loginDefsValue(std::string_view text, std::string_view key) {
  std::optional<std::string> value;
  // The shadow suite reads every line: the last one of a key holds.
  for (const auto line : settingLines(text)) {
    const auto parts = words(line);
    if (parts.size() >= 2 && parts[0] == key) value = std::string(parts[1]);
  }
  return value;
}

std::optional<std::string> keyValueSetting(std::string_view text, std::string_view key) {
  std::optional<std::string> value;
  for (const auto line : settingLines(text)) {
    const auto equals = line.find('=');
    // Only the first '=' splits the line. The loop goes on after a match, so the last line for a
    // key holds.
    if (equals == std::string_view::npos || trimmed(line.substr(0, equals)) != key) continue;
    value = std::string(trimmed(line.substr(equals + 1)));
  }
  return value;
}

std::optional<std::string> pamModuleArgument(std::string_view text, std::string_view module,
                                             std::string_view argument) {
  for (const auto line : settingLines(text)) {
    const auto parts = words(line);
    // type, control ("[...]" may hold blanks), module path, arguments.
    std::size_t at = 1;
    // In "password [success=1 default=ignore] /lib/security/pam_pwhistory.so remember=5" the
    // control spans words 1 and 2, so the path is word 3 and the arguments start at word 4. A
    // control without brackets is the single word 1.
    if (at < parts.size() && parts[at].starts_with('[')) {
      while (at < parts.size() && !parts[at].ends_with(']')) ++at;
    }
    ++at;
    if (at >= parts.size()) continue;
    const auto path = parts[at];
    const auto slash = path.rfind('/');
    if ((slash == std::string_view::npos ? path : path.substr(slash + 1)) != module) continue;
    for (++at; at < parts.size(); ++at) {
      const auto word = parts[at];
      // The size test comes first so that the character after the argument name exists: remember=5
      // gives 5, while remembers=5 is passed over.
      if (word.size() > argument.size() && word.starts_with(argument) &&
          word[argument.size()] == '=')
        return std::string(word.substr(argument.size() + 1));
    }
    // The first line naming the module decides, even when it lacks the argument; later lines are
    // not looked at.
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Settings> read(const std::filesystem::path& accountRoot) {
  // Without login.defs there is no result at all, while any other file that cannot be read only
  // leaves its own settings out.
  const auto loginDefs = fileText(accountRoot / "etc/login.defs");
  if (!loginDefs) return std::nullopt;
  Settings settings;
  if (const auto days = loginDefsValue(*loginDefs, "PASS_MAX_DAYS")) {
    const auto value = decimalInteger<std::int64_t>(*days);
    // Zero is kept as a real limit; a negative value or 99999 stores nothing, and policyOf then
    // reports kNoLimit.
    if (value && *value >= 0 && *value != kNeverExpiresDays) {
      constexpr auto kLargest = std::numeric_limits<std::int64_t>::max();
      const auto minutes = *value > kLargest / kMinutesPerDay ? kLargest : *value * kMinutesPerDay;
      settings.emplace("maxMinutesUntilChangePassword", std::to_string(minutes));
    }
  }
  if (const auto quality = fileText(accountRoot / "etc/security/pwquality.conf"))
    if (auto minimum = keyValueSetting(*quality, "minlen"))
      settings.emplace("minChars", std::move(*minimum));
  if (const auto pam = fileText(accountRoot / "etc/pam.d/common-password"))
    if (auto remember = pamModuleArgument(*pam, "pam_pwhistory.so", "remember"))
      settings.emplace("usingHistory", std::move(*remember));
  if (const auto faillock = fileText(accountRoot / "etc/security/faillock.conf")) {
    if (auto deny = keyValueSetting(*faillock, "deny"))
      settings.emplace("maxFailedLoginAttempts", std::move(*deny));
    // Whole minutes are stored: an unlock_time of 600 becomes 10, which policyOf turns back into
    // 600 seconds.
    if (const auto unlock = keyValueSetting(*faillock, "unlock_time"))
      if (const auto seconds = decimalInteger<std::int64_t>(*unlock))
        settings.emplace("minutesUntilFailedLoginReset",
                         std::to_string(*seconds / kSecondsPerMinute));
  }
  return settings;
}

GlobalPasswordPolicy policyOf(const Settings& settings) {
  GlobalPasswordPolicy policy;
  policy.minPasswordLength = settingValue(settings, "minChars").value_or(0);
  policy.minPasswordAge = 0;
  const auto maxMinutes = settingValue(settings, "maxMinutesUntilChangePassword");
  // Widened to 64 bits before multiplying: 90 days, stored as 129600 minutes, gives 7776000
  // seconds.
  policy.maxPasswordAge = maxMinutes ? saturated(std::int64_t{*maxMinutes} * kSecondsPerMinute)
                                     : GlobalPasswordPolicy::kNoLimit;
  // This value, the minimum age and the observation window are fixed; no setting that read gathers
  // feeds them.
  policy.forceLogoffSeconds = GlobalPasswordPolicy::kNoLimit;
  policy.passwordHistoryLength = settingValue(settings, "usingHistory").value_or(0);
  policy.lockoutThreshold =
      settingValue(settings, "maxFailedLoginAttempts").value_or(GlobalPasswordPolicy::kNoLimit);
  const auto resetMinutes = settingValue(settings, "minutesUntilFailedLoginReset");
  policy.lockoutDuration =
      resetMinutes ? saturated(std::int64_t{*resetMinutes} * kSecondsPerMinute) : 0;
  policy.lockoutObservationWindow = 0;
  return policy;
}

}  // namespace zv::localsecurity::PasswordPolicySettings
