/*
 * Translates log levels to names and back through one table, ignoring case when reading a name.
 */
#include "platform/log/LogLevel.h"

#include <array>
#include <utility>

namespace platform {
namespace {
constexpr std::array<std::pair<LogLevel, std::string_view>, 6> kNames{{
    {LogLevel::Debug, "Debug"},
    {LogLevel::Info, "Info"},
    {LogLevel::Default, "Default"},
    {LogLevel::Warning, "Warning"},
    {LogLevel::Error, "Error"},
    {LogLevel::Fault, "Fault"},
}};
}  // namespace

std::string_view logLevelName(LogLevel level) {
  for (const auto& [value, name] : kNames)
    if (value == level) return name;
  // Reached only for a value outside the enum, such as a cast 9.
  return "Default";
}

std::optional<LogLevel> logLevelFromName(std::string_view name) {
  for (const auto& [value, text] : kNames) {
    if (text.size() != name.size()) continue;
    bool same = true;
    // Setting bit 0x20 lowers ASCII capitals: 'D' (0x44) becomes 'd' (0x64).
    for (size_t i = 0; i < text.size() && same; ++i) same = (text[i] | 0x20) == (name[i] | 0x20);
    if (same) return value;
  }
  return std::nullopt;
}

}  // namespace platform
