/*
 * Names the key algorithms for error texts and tests whether an OpenSSL key is of the RSA type.
 */
#include "base/security/KeyAlgorithm.h"

namespace zv {

std::string_view keyAlgorithmName(KeyAlgorithm algorithm) {
  switch (algorithm) {
    case KeyAlgorithm::RsaEncryptionOaepSha1:
      return "RSA-OAEP-SHA1";
    case KeyAlgorithm::RsaSignatureMessagePkcs1v15Sha256:
      return "RSA-PKCS1v15-SHA256";
  }
  return "<unknown>";
}

bool keySupports(const EVP_PKEY* key, KeyAlgorithm) {
  // A null key supports nothing, and RSA-PSS keys, which have a different base id, are refused
  // too.
  return key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
}

}  // namespace zv
