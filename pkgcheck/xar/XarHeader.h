#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkgcheck/xar/XarError.h"

namespace dravik::xar {

// The digest that protects the compressed table of contents. The header names it by number,
// or as "other" with a name for the longer SHA-2 digests.
enum class XarChecksumAlgorithm { None, Sha1, Md5, Sha256, Sha512 };

std::string_view checksumAlgorithmName(XarChecksumAlgorithm algorithm);
// Digest length in bytes; 0 for None.
std::size_t checksumLength(XarChecksumAlgorithm algorithm);
// The digest of `bytes`; empty for None.
std::vector<std::uint8_t> checksumOf(XarChecksumAlgorithm algorithm,
                                     std::span<const std::uint8_t> bytes);

// The fixed header at the start of every xar archive (all numbers big-endian):
//   "xar!", header size (16 bits), version (16 bits, always 1), compressed and inflated table
//   of contents lengths (64 bits each), checksum algorithm (32 bits: 0 none, 1 SHA-1, 2 MD5,
//   3 named), and for a named algorithm 36 bytes holding its NUL-terminated name.
// The compressed table of contents follows the header; the heap follows the table.
struct XarHeader {
  static constexpr std::size_t kFixedSize = 28;
  static constexpr std::size_t kNamedSize = 64;

  std::uint16_t size = 0;
  std::uint16_t version = 0;
  std::uint64_t compressedLength = 0;
  std::uint64_t inflatedLength = 0;
  XarChecksumAlgorithm checksum = XarChecksumAlgorithm::None;

  // Reads the header from the first bytes of a file (at least kFixedSize, kNamedSize when
  // available). Checks the header's own fields only; the file's size is checked by the reader.
  static std::expected<XarHeader, XarError> parse(std::span<const std::uint8_t> bytes);
};

}  // namespace dravik::xar
