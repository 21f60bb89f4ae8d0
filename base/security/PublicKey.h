#pragma once

#include <openssl/evp.h>

#include <memory>

#include "base/security/KeyAlgorithm.h"

namespace zv {

// A certificate's public key; cheap to copy, never changed.
class PublicKey {
 public:
  // Shares the key (the caller keeps its own reference).
  explicit PublicKey(EVP_PKEY* key);

  EVP_PKEY* get() const { return key_.get(); }
  bool supports(KeyAlgorithm algorithm) const { return keySupports(key_.get(), algorithm); }

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace zv
