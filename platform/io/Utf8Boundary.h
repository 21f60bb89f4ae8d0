#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// The length of the text without a UTF-8 sequence that its end cuts short: a cut made there
// keeps every character whole, so text that was valid UTF-8 before the cut stays valid. Bytes
// that start no valid sequence are left as they are.
std::size_t lengthWithoutCutSequence(std::string_view text);

// The longest prefix of at most `limit` bytes that cuts no character of the text in two.
std::string_view utf8Prefix(std::string_view text, std::size_t limit);

}  // namespace platform
