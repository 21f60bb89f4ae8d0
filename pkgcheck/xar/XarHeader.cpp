/*
 * Decodes the fixed header at the start of a xar archive and computes the digests it can name.
 * Parsing reads the big-endian fields, refuses versions and sizes it cannot use, and maps the
 * algorithm number to an enumerator, going by the name after the fixed fields when the number is
 * 3. The digest length and the digest itself both come from one mapping to OpenSSL, so they agree
 * for every algorithm.
 */
#include "pkgcheck/xar/XarHeader.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace dravik::xar {
namespace {

constexpr std::uint32_t kAlgorithmNone = 0;
constexpr std::uint32_t kAlgorithmSha1 = 1;
constexpr std::uint32_t kAlgorithmMd5 = 2;
constexpr std::uint32_t kAlgorithmNamed = 3;
constexpr std::size_t kNameOffset = XarHeader::kFixedSize;

// Checks no bounds: the caller makes sure that offset + width lies inside `bytes`. A width over 8
// would shift the first bytes out. The bytes 00 1C give 0 << 8 | 0x1C = 28.
std::uint64_t bigEndian(std::span<const std::uint8_t> bytes, std::size_t offset,
                        std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t index = 0; index < width; ++index) value = value << 8 | bytes[offset + index];
  return value;
}

const EVP_MD* digestOf(XarChecksumAlgorithm algorithm) {
  switch (algorithm) {
    case XarChecksumAlgorithm::Sha1:
      return EVP_sha1();
    case XarChecksumAlgorithm::Md5:
      return EVP_md5();
    case XarChecksumAlgorithm::Sha256:
      return EVP_sha256();
    case XarChecksumAlgorithm::Sha512:
      return EVP_sha512();
    case XarChecksumAlgorithm::None:
      break;
  }
  return nullptr;
}

std::expected<XarChecksumAlgorithm, XarError> namedAlgorithm(std::span<const std::uint8_t> bytes) {
  // The header size tested in parse() is only what the file claims; this tests what was really
  // read. A 40-byte file claiming a 64-byte header would otherwise be read past its end.
  if (bytes.size() < XarHeader::kNamedSize)
    return std::unexpected(
        XarError(XarError::Code::UnsupportedHeader, "a named checksum needs a 64-byte header"));
  const auto* begin = reinterpret_cast<const char*>(bytes.data() + kNameOffset);
  const auto* end = begin + (XarHeader::kNamedSize - kNameOffset);
  // The search stays inside the 36-byte field, so a name has at most 35 characters before its NUL.
  const auto* terminator = std::find(begin, end, '\0');
  if (terminator == end)
    return std::unexpected(
        XarError(XarError::Code::UnsupportedHeader, "checksum name is not terminated"));
  const std::string_view name(begin, static_cast<std::size_t>(terminator - begin));
  if (name == "sha256") return XarChecksumAlgorithm::Sha256;
  if (name == "sha512") return XarChecksumAlgorithm::Sha512;
  if (name == "sha1") return XarChecksumAlgorithm::Sha1;
  if (name == "md5") return XarChecksumAlgorithm::Md5;
  // The name comes from the file, so control and non-ASCII bytes become '?' before it goes into a
  // message.
  std::string printable;
  for (char c : name) printable += (c >= 0x20 && c < 0x7F) ? c : '?';
  return std::unexpected(XarError(XarError::Code::UnsupportedChecksum, "\"" + printable + "\""));
}

}  // namespace

std::string_view checksumAlgorithmName(XarChecksumAlgorithm algorithm) {
  switch (algorithm) {
    case XarChecksumAlgorithm::None:
      return "none";
    case XarChecksumAlgorithm::Sha1:
      return "sha1";
    case XarChecksumAlgorithm::Md5:
      return "md5";
    case XarChecksumAlgorithm::Sha256:
      return "sha256";
    case XarChecksumAlgorithm::Sha512:
      return "sha512";
  }
  return "none";
}

std::size_t checksumLength(XarChecksumAlgorithm algorithm) {
  const EVP_MD* digest = digestOf(algorithm);
  return digest == nullptr ? 0 : static_cast<std::size_t>(EVP_MD_get_size(digest));
}

std::vector<std::uint8_t> checksumOf(XarChecksumAlgorithm algorithm,
                                     std::span<const std::uint8_t> bytes) {
  const EVP_MD* digest = digestOf(algorithm);
  if (digest == nullptr) return {};
  // Room for the longest digest; the call reports the real length and the vector is cut to it, 20
  // bytes for SHA-1.
  std::vector<std::uint8_t> value(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  // A failed digest gives the same empty result as None, so empty alone does not prove that no
  // algorithm was named.
  if (EVP_Digest(bytes.data(), bytes.size(), value.data(), &length, digest, nullptr) != 1)
    return {};
  value.resize(length);
  return value;
}

std::expected<XarHeader, XarError> XarHeader::parse(std::span<const std::uint8_t> bytes) {
  // The length is tested first, so the comparison and the field reads below, up to byte 27, stay
  // inside `bytes`.
  if (bytes.size() < kFixedSize || std::memcmp(bytes.data(), "xar!", 4) != 0)
    return std::unexpected(XarError(XarError::Code::NotXarArchive, "no \"xar!\" header"));
  XarHeader header;
  header.size = static_cast<std::uint16_t>(bigEndian(bytes, 4, 2));
  header.version = static_cast<std::uint16_t>(bigEndian(bytes, 6, 2));
  header.compressedLength = bigEndian(bytes, 8, 8);
  header.inflatedLength = bigEndian(bytes, 16, 8);
  const auto algorithm = static_cast<std::uint32_t>(bigEndian(bytes, 24, 4));

  if (header.version != 1)
    return std::unexpected(
        XarError(XarError::Code::UnsupportedHeader, "version " + std::to_string(header.version)));
  // A smaller size would put the start of the compressed table inside the fixed fields.
  if (header.size < kFixedSize)
    return std::unexpected(
        XarError(XarError::Code::UnsupportedHeader, "header size " + std::to_string(header.size)));
  switch (algorithm) {
    case kAlgorithmNone:
      header.checksum = XarChecksumAlgorithm::None;
      break;
    case kAlgorithmSha1:
      header.checksum = XarChecksumAlgorithm::Sha1;
      break;
    case kAlgorithmMd5:
      header.checksum = XarChecksumAlgorithm::Md5;
      break;
    case kAlgorithmNamed: {
      // With a size under 64 the name field would overlap the compressed table.
      if (header.size < kNamedSize)
        return std::unexpected(
            XarError(XarError::Code::UnsupportedHeader, "a named checksum needs a 64-byte header"));
      auto named = namedAlgorithm(bytes);
      if (!named) return std::unexpected(named.error());
      header.checksum = *named;
      break;
    }
    default:
      return std::unexpected(
          XarError(XarError::Code::UnsupportedChecksum, "algorithm " + std::to_string(algorithm)));
  }
  return header;
}

}  // namespace dravik::xar
