/*
 * Turns 16 raw bytes into hyphenated hexadecimal text and back, makes random values and hashes
 * them. Reading goes through parse, which the brace-stripping and the throwing forms wrap. Writing
 * goes through format, which takes the digit alphabet, so both letter cases share one layout.
 */
#include "base/config/util/Uuid.h"

#include <openssl/rand.h>

#include <cstring>
#include <random>
#include <stdexcept>

namespace zv {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string format(const Uuid::Bytes& bytes, const char* digits) {
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Two digits a byte put these hyphens at text positions 8, 13, 18 and 23, the ones parse
    // expects.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0f]);
  }
  return text;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Bytes bytes{};
  size_t byte = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    // With 36 characters and hyphens at the fixed places, each run of digits is even, so i + 1
    // stays inside the text and exactly 16 bytes are filled.
    const int high = hexValue(text[i]), low = hexValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[byte++] = static_cast<std::uint8_t>(high << 4 | low);
    i += 2;
  }
  return Uuid(bytes);
}

std::optional<Uuid> Uuid::fromGuidString(std::string_view text) {
  while (!text.empty() && (text.front() == '{' || text.front() == '}')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '{' || text.back() == '}')) text.remove_suffix(1);
  return parse(text);
}

Uuid Uuid::random() {
  Bytes bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::random_device device;
    for (auto& b : bytes) b = static_cast<std::uint8_t>(device());
  }
  // The high half of byte 6 holds the version and the top two bits of byte 8 the variant: 0xff
  // becomes 0x4f and 0xbf.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return Uuid(bytes);
}

bool Uuid::isZero() const { return *this == Uuid(); }

std::string Uuid::uuidString() const { return format(bytes_, "0123456789ABCDEF"); }

std::string Uuid::guidString() const { return "{" + uuidString() + "}"; }

std::string Uuid::lowercaseString() const { return format(bytes_, "0123456789abcdef"); }

Uuid uuidLiteral(std::string_view text) {
  auto uuid = Uuid::parse(text);
  if (!uuid) throw std::logic_error("malformed GUID literal");
  return *uuid;
}

}  // namespace zv

size_t std::hash<zv::Uuid>::operator()(const zv::Uuid& uuid) const noexcept {
  std::uint64_t a, b;
  std::memcpy(&a, uuid.bytes().data(), 8);
  std::memcpy(&b, uuid.bytes().data() + 8, 8);
  // A plain a ^ b would give 0 whenever both halves are equal; multiplying one first avoids that.
  return std::hash<std::uint64_t>()(a ^ (b * 0x9E3779B97F4A7C15ull));
}
