/*
 * Converts hexadecimal digests to bytes and Base64, fills message placeholders, and decides from a
 * system version who opens installer packages. Both Base64 forms share the same lenient
 * hexadecimal decoder and differ only in line breaks.
 */
#include "enforcement/policy/helpers/QELHelperMethods.h"

#include <fmt/format.h>

#include "base/config/util/Base64.h"

namespace qel {
namespace {

// Knows only lower-case letters, so callers pass the character through lowercase first.
int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

char lowercase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The search resumes after the inserted text, so a value that contains the placeholder is not
// expanded again and the loop ends. An empty pattern would match everywhere without end.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

size_t occurrences(std::string_view text, std::string_view part) {
  size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

}  // namespace

std::vector<std::uint8_t> QELHelperMethods::dataFromHexString(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  if (text.size() < 2) return bytes;
  bytes.reserve(text.size() / 2);  // a launch's digests are decoded before its answer
  for (size_t i = 0; i + 1 < text.size();) {
    const int high = hexDigitValue(lowercase(text[i]));
    if (high < 0) {
      ++i;
      continue;
    }
    // Base-16 parsing of the pair stops at the first non-digit.
    const int low = hexDigitValue(lowercase(text[i + 1]));
    // "a:b" gives only 0x0A: the pair "a:" is consumed together, and the "b" left over has no
    // partner.
    bytes.push_back(static_cast<std::uint8_t>(low < 0 ? high : high * 16 + low));
    i += 2;
  }
  return bytes;
}

std::string QELHelperMethods::base64StringFromHex(std::string_view text) {
  const auto encoded = zv::base64Encode(dataFromHexString(text));
  std::string lines;
  // Breaks go between lines only: 48 bytes make exactly 64 characters and get none.
  for (size_t at = 0; at < encoded.size(); at += 64) {
    if (at > 0) lines += "\r\n";
    lines += encoded.substr(at, 64);
  }
  return lines;
}

std::string QELHelperMethods::base64LineFromHex(std::string_view text) {
  return zv::base64Encode(dataFromHexString(text));
}

std::string QELHelperMethods::substituteKey(std::string_view key, std::string_view message,
                                            const std::optional<std::string>& value) {
  // Doubled braces are literal in a format string, so key "user" gives "{{user-section}}".
  const auto start = fmt::format("{{{{{}-section}}}}", key);
  const auto end = fmt::format("{{{{/{}-section}}}}", key);
  const auto placeholder = fmt::format("{{{{{}}}}}", key);
  if (!value || value->empty()) {
    const bool hasBoth = message.find(start) != std::string_view::npos &&
                         message.find(end) != std::string_view::npos;
    // A lone start or end marker stays in the text; only the placeholder is replaced.
    if (!hasBoth) {
      std::string result(message);
      replaceAll(result, placeholder, "N/A");
      return result;
    }
    if (occurrences(message, start) == 1 && occurrences(message, end) == 1) {
      const auto before = message.substr(0, message.find(start));
      const auto after = message.substr(message.find(end) + end.size());
      return std::string(before) + std::string(after);
    }
  }
  // Also reached without a value when a marker occurs more than once: the sections then stay, with
  // markers removed and placeholders emptied.
  std::string result(message);
  replaceAll(result, start, "");
  replaceAll(result, end, "");
  // Filled in last, so marker text inside the value is kept.
  replaceAll(result, placeholder, value.value_or(""));
  return result;
}

// The limits are exclusive: 11.7.6, 12.6.5 and 13.2 give true, while 11.7.7, 12.6.6 and 13.3 give
// false, as does any major version not listed.
bool QELHelperMethods::guiHandlesInstallerPackages(const OperatingSystemVersion& version) {
  switch (version.major) {
    case 10:
      return true;
    case 11:
      return version.minor < 7 || (version.minor == 7 && version.patch < 7);
    case 12:
      return version.minor < 6 || (version.minor == 6 && version.patch < 6);
    case 13:
      return version.minor < 3;
    default:
      return false;
  }
}

bool QELHelperMethods::guiHandlesInstallerPackages() {
  return guiHandlesInstallerPackages(OperatingSystemVersion{});
}

bool QELHelperMethods::daemonHandlesInstallerPackages() {
  // Version 0.0.0 falls to the default case, so this is true.
  static const bool handles = !guiHandlesInstallerPackages();
  return handles;
}

}  // namespace qel
