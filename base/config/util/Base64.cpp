/*
 * Converts bytes to Base64 text and back, in the standard and URL-safe alphabets. Encoding packs
 * three bytes into a 24-bit group and cuts it into four 6-bit indexes; the URL form rewrites that
 * result. Both decoders end in one strict routine, after the text has been filtered or mapped to
 * the standard alphabet as needed.
 */
#include "base/config/util/Base64.h"

#include <array>

namespace zv {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Characters outside the alphabet stay at -1, and that includes "=".
constexpr std::array<int, 256> makeDecodingTable() {
  std::array<int, 256> table{};
  table.fill(-1);
  // The cast keeps a char above 0x7F from becoming a negative index.
  for (size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}

constexpr auto kDecodingTable = makeDecodingTable();

int sextet(char c) { return kDecodingTable[static_cast<unsigned char>(c)]; }

// Padding is kept because the strict decoder counts it towards the multiple of four.
std::string keepAlphabetAndPadding(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    if (c == '=' || sextet(c) >= 0) kept.push_back(c);
  }
  return kept;
}

std::optional<std::vector<std::uint8_t>> decodeStrict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // At most two "=" are cut off, so a further one stays in the body and fails the lookup.
  const std::string_view body = text.substr(0, text.size() - padding);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(body.size() * 3 / 4);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (char c : body) {
    const int value = sextet(c);
    if (value < 0) return std::nullopt;
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    // A byte is taken as soon as eight bits are waiting. "TWE=" brings 6, 12 and 10 bits, giving
    // 0x4D and 0x61 with two bits left over. Older bits shifted out of the accumulator have
    // already been written.
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>(accumulator >> bits));
    }
  }
  return bytes;
}

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> bytes) {
  std::string text;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  text.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    text.push_back(kAlphabet[group >> 18 & 63]);
    text.push_back(kAlphabet[group >> 12 & 63]);
    text.push_back(kAlphabet[group >> 6 & 63]);
    text.push_back(kAlphabet[group & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest == 0) return text;
  // Missing bytes count as zero bits: the single byte 0x4D gives indexes 19 and 16, so "TQ==".
  const std::uint32_t group = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
  text.push_back(kAlphabet[group >> 18 & 63]);
  text.push_back(kAlphabet[group >> 12 & 63]);
  text.push_back(rest == 2 ? kAlphabet[group >> 6 & 63] : '=');
  text.push_back('=');
  return text;
}

std::string base64Encode(std::string_view bytes) {
  return base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text,
                                                      Base64Decoding decoding) {
  if (decoding == Base64Decoding::IgnoreUnknownCharacters) {
    return decodeStrict(keepAlphabetAndPadding(text));
  }
  return decodeStrict(text);
}

std::string base64URLEncode(std::span<const std::uint8_t> bytes) {
  std::string text = base64Encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

std::string base64URLEncode(std::string_view bytes) {
  return base64URLEncode(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> base64URLDecode(std::string_view text,
                                                         Base64Decoding decoding) {
  // A strict text of 5 characters gets three "=", one more than the decoder strips, and so is
  // refused.
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (standard.size() % 4 != 0) standard.push_back('=');
  return base64Decode(standard, decoding);
}

}  // namespace zv
