#pragma once

#include <openssl/evp.h>

#include <memory>

#include "base/security/KeyAlgorithm.h"
#include "base/security/OpenSsl.h"

namespace zv {

// A private key held in memory only; cheap to copy, never changed, never written out.
class PrivateKey {
 public:
  explicit PrivateKey(openssl::PkeyPtr key) : key_(key.release(), EVP_PKEY_free) {}

  EVP_PKEY* get() const { return key_.get(); }
  bool supports(KeyAlgorithm algorithm) const { return keySupports(key_.get(), algorithm); }

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace zv
