/*
 * Turns os-release text into a map, line by line. Each line is trimmed and checked for a key
 * before the first '=', and what follows is unquoted and stored.
 */
#include "platform/system/linux/OperatingSystemFiles.h"

#include <cctype>

namespace platform {
namespace {

std::string_view lineTrimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

// A shell-style value: quoted in single or double quotes, or bare with backslash escapes.
std::string unquoted(std::string_view value) {
  // Between single quotes a backslash is an ordinary character, so the text is returned as it is.
  // The size check keeps a lone quote from counting as both the opening and the closing one.
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
    return std::string(value.substr(1, value.size() - 2));
  const bool doubleQuoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
  if (doubleQuoted) value = value.substr(1, value.size() - 2);
  std::string text;
  for (size_t i = 0; i < value.size(); ++i) {
    // Drops the backslash and takes the next character literally, so \$ gives $. A backslash at
    // the very end is kept.
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    text.push_back(value[i]);
  }
  return text;
}

bool isKey(std::string_view key) {
  if (key.empty()) return false;
  for (const char c : key)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

}  // namespace

std::map<std::string, std::string> parseOsRelease(std::string_view text) {
  std::map<std::string, std::string> entries;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // The last line needs no line end: with npos, substr() runs to the end of the text.
    const auto line = lineTrimmed(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos || !isKey(line.substr(0, equals))) continue;
    // A key assigned twice keeps its last value.
    entries[std::string(line.substr(0, equals))] = unquoted(line.substr(equals + 1));
  }
  return entries;
}

}  // namespace platform
