/*
 * Copies a text code point by code point, putting U+FFFD in place of whatever could break or
 * reorder the line.
 */
#include "selfservice/core/text/DisplayText.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace wrenfield {

namespace {

// The controls that reorder what follows them on screen: embeddings, overrides, isolates.
bool isBidiControl(UChar32 c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string singleLine(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  std::string line;
  line.reserve(text.size());
  for (int32_t at = 0; at < length;) {
    const int32_t start = at;
    UChar32 c;
    // Moves `at` past one code point and sets c negative for ill-formed bytes, so the bytes from
    // start to at are the ones just read.
    U8_NEXT(bytes, at, length, c);
    if (c < 0 || u_charType(c) == U_CONTROL_CHAR || isBidiControl(c) || c == 0x2028 || c == 0x2029)
      line += "\uFFFD";
    else
      line.append(text.substr(start, at - start));
  }
  return line;
}

}  // namespace wrenfield
