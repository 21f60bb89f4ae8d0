#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zv {

// Digests of bytes as upper-case hexadecimal text: 40 characters for SHA-1 (the certificate
// thumbprint form), 64 for SHA-256.
std::string sha1Hexadecimal(std::span<const std::uint8_t> bytes);
std::string sha256Hexadecimal(std::span<const std::uint8_t> bytes);

}  // namespace zv
