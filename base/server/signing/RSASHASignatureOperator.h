#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "base/security/PrivateKey.h"
#include "base/security/PublicKey.h"
#include "base/server/signing/SignedXmlErrors.h"
#include "base/server/signing/XmlSignatureAlgorithm.h"

namespace zv {

// RSASSA-PKCS1-v1_5 signatures with the hash of a signature algorithm.
class RSASHASignatureOperator {
 public:
  using Error = RSASHASignatureOperatorError;

  explicit RSASHASignatureOperator(XmlSignatureAlgorithmPtr algorithm)
      : algorithm(std::move(algorithm)) {}

  XmlSignatureAlgorithmPtr algorithm;

  // Over a digest computed beforehand with the algorithm's hash.
  std::expected<std::vector<std::uint8_t>, Error> signDigest(std::span<const std::uint8_t> digest,
                                                             const PrivateKey& privateKey) const;
  // Over a message, which the operation hashes.
  std::expected<std::vector<std::uint8_t>, Error> signInput(std::span<const std::uint8_t> input,
                                                            const PrivateKey& privateKey) const;
  // False when the signature does not match; a failure only when the check could not be made.
  std::expected<bool, Error> verify(std::span<const std::uint8_t> input, const PublicKey& publicKey,
                                    std::span<const std::uint8_t> signature) const;
};

}  // namespace zv
