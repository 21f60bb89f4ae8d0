/*
 * Checks text for valid UTF-8 and repairs it, stepping through with ICU's U8_NEXT, which yields a
 * negative code point for an ill-formed sequence.
 */
#include "base/config/util/Utf8.h"

#include <unicode/utf8.h>

#include <cstdint>

namespace zv {

bool isWellFormedUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t at = 0; at < length;) {
    // A byte below 0x80 is a complete character by itself, so it needs no decoding.
    if (bytes[at] < 0x80) {
      ++at;
      continue;
    }
    UChar32 c;
    U8_NEXT(bytes, at, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string wellFormedUtf8(std::string_view text) {
  if (isWellFormedUtf8(text)) return std::string(text);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  std::string result;
  result.reserve(text.size());
  for (int32_t at = 0; at < length;) {
    // U8_NEXT advances `at`, so the start is kept to copy the original bytes of a valid sequence;
    // an ill-formed one is replaced by a single U+FFFD.
    const int32_t start = at;
    UChar32 c;
    U8_NEXT(bytes, at, length, c);
    if (c < 0)
      result += "\uFFFD";
    else
      result.append(text.substr(start, at - start));
  }
  return result;
}

}  // namespace zv
