#pragma once

#include <string>
#include <string_view>

namespace wrenfield {

// Whether the bytes are well-formed UTF-8.
bool isWellFormedUtf8(std::string_view text);
// The text with each ill-formed sequence replaced by U+FFFD.
std::string wellFormedUtf8(std::string_view text);

}  // namespace wrenfield
