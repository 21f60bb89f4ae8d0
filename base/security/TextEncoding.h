#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv {

// The encodings in which secrets are turned into bytes before encryption. Nothing records
// which one was used, so writer and reader must agree.
enum class TextEncoding { Utf8, Utf16LittleEndian };

std::string_view textEncodingName(TextEncoding encoding);

// From UTF-8 text to the encoding's bytes; nothing when the text is not valid UTF-8.
std::optional<std::vector<std::uint8_t>> encodeText(std::string_view utf8, TextEncoding encoding);
// From the encoding's bytes to UTF-8 text; nothing when the bytes are not valid in it.
std::optional<std::string> decodeText(std::span<const std::uint8_t> bytes, TextEncoding encoding);

// A program's output as text: the bytes when they are valid UTF-8, else empty text.
std::string utf8OrEmpty(std::string bytes);

}  // namespace zv
