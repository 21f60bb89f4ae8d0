/*
 * Converts bytes to hexadecimal text and back; digitValue gives -1 for a non-digit, which lets the
 * lenient reader both skip separators and notice a lone digit.
 */
#include "base/config/util/Hexadecimal.h"

namespace zv {
namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hexadecimalString(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

std::optional<std::vector<std::uint8_t>> hexadecimalBytes(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    const int high = digitValue(text[i]);
    if (high < 0) continue;
    // The end of the text counts as a missing second digit. In "1-2F" the 1 is followed by "-" and
    // gives 01, the "-" is skipped, and 2 << 4 | 15 gives 2F.
    const int low = i + 1 < text.size() ? digitValue(text[i + 1]) : -1;
    if (low < 0) {
      bytes.push_back(static_cast<std::uint8_t>(high));
      continue;
    }
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    // Steps over the second digit, which would otherwise be read again as a first one.
    ++i;
  }
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

}  // namespace zv
