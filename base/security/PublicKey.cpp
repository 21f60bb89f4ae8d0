/*
 * Holds a key through a reference of its own, leaving the caller's reference with the caller.
 */
#include "base/security/PublicKey.h"

namespace zv {

PublicKey::PublicKey(EVP_PKEY* key) : key_((EVP_PKEY_up_ref(key), key), EVP_PKEY_free) {}

}  // namespace zv
