#pragma once

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A JSON settings file of the settings folder, as every program reads one. An absent file means
// the system's defaults and says nothing. A file that is present but cannot be used (unreadable,
// one that someone other than root, or this process's user, could change, larger than 64 KiB,
// not a JSON object) has `failure` set: the program names it in one error line and either keeps
// its defaults or, where a default would widen what it touches, refuses to go on.
struct SettingsFile {
  std::filesystem::path path;
  std::optional<nlohmann::json> object;
  std::optional<std::string> failure;

  static SettingsFile read(const std::filesystem::path& file);
  bool absent() const { return !object && !failure; }
};

// Logs "<file>: <problem>" as one error line, once per process for each distinct problem:
// settings are read again on every use, and an administrator needs the line once.
void reportSettingsProblem(const std::filesystem::path& file, const std::string& problem);

// A file that cannot be used, with what the program does instead ("every interval keeps its
// default").
void reportUnusableSettings(const SettingsFile& settings, std::string_view consequence);

// A member's value when the file has it and `accept` takes it. A member that is there but of
// the wrong kind, or that `accept` refuses, is reported ("member "x" is not <expected>: <value>;
// the default <default> is used") and gives nothing, as does an absent member or file.
std::optional<double> settingsNumber(const SettingsFile& settings, std::string_view member,
                                     std::string_view expected,
                                     const std::function<bool(double)>& accept,
                                     std::string_view defaultText);
std::optional<std::string> settingsText(const SettingsFile& settings, std::string_view member,
                                        std::string_view expected,
                                        const std::function<bool(const std::string&)>& accept,
                                        std::string_view defaultText);

// Members other than the known ones, reported once each as a warning: a misspelt name would
// otherwise be silently without effect.
void reportUnknownSettings(const SettingsFile& settings,
                           std::initializer_list<std::string_view> known);

}  // namespace platform
