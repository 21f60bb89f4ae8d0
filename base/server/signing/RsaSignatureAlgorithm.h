#pragma once

#include <openssl/evp.h>

#include <string_view>

namespace zv {

// An RSASSA-PKCS1-v1_5 operation with one hash: over a message that the operation hashes
// itself, or over a digest computed beforehand.
struct RsaSignatureAlgorithm {
  enum class Input { message, digest };
  enum class Hash { sha1, sha256 };

  Input input;
  Hash hash;

  const EVP_MD* messageDigest() const { return hash == Hash::sha1 ? EVP_sha1() : EVP_sha256(); }
  friend bool operator==(const RsaSignatureAlgorithm&, const RsaSignatureAlgorithm&) = default;
};

}  // namespace zv
