#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv {

// How strictly Base64 text is read.
enum class Base64Decoding {
  // Only the alphabet, with "=" completion to a multiple of four characters.
  Strict,
  // Characters outside the alphabet (line breaks, spaces, stray marks) are skipped first.
  IgnoreUnknownCharacters,
};

// Standard Base64 (RFC 4648 alphabet), completed with "=", no line breaks.
std::string base64Encode(std::span<const std::uint8_t> bytes);
std::string base64Encode(std::string_view bytes);
// Nothing when the text is not Base64 under the given rule.
std::optional<std::vector<std::uint8_t>> base64Decode(
    std::string_view text, Base64Decoding decoding = Base64Decoding::Strict);

// The URL-safe form used in tokens: "+" becomes "-", "/" becomes "_", and no "=" is written.
std::string base64URLEncode(std::span<const std::uint8_t> bytes);
std::string base64URLEncode(std::string_view bytes);
// Reverses base64URLEncode: the two characters are mapped back and "=" completion is added
// before strict decoding, so a text whose length leaves a remainder of 1 by 4 never decodes.
std::optional<std::vector<std::uint8_t>> base64URLDecode(
    std::string_view text, Base64Decoding decoding = Base64Decoding::Strict);

}  // namespace zv
