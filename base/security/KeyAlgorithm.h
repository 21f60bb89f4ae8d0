#pragma once

#include <openssl/evp.h>

#include <string_view>

namespace zv {

// The key operations the agent performs, named as error texts name them.
enum class KeyAlgorithm {
  RsaEncryptionOaepSha1,              // RSAES-OAEP, SHA-1 for the hash and MGF1, empty label
  RsaSignatureMessagePkcs1v15Sha256,  // RSASSA-PKCS1-v1_5 over the SHA-256 of the message
};

std::string_view keyAlgorithmName(KeyAlgorithm algorithm);

// Both algorithms need a plain RSA key.
bool keySupports(const EVP_PKEY* key, KeyAlgorithm algorithm);

}  // namespace zv
