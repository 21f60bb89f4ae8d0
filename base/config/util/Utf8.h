#pragma once

#include <string>
#include <string_view>

namespace zv {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF, no sequence cut short).
bool isWellFormedUtf8(std::string_view text);

// The text with each ill-formed sequence (its longest start that could still have become a
// character) replaced by one U+FFFD; well-formed text comes back unchanged.
std::string wellFormedUtf8(std::string_view text);

}  // namespace zv
