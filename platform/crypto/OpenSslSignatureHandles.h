#pragma once

#include <openssl/cms.h>
#include <openssl/x509_vfy.h>

#include "platform/crypto/OpenSslHandles.h"

// Owning handles for the OpenSSL objects of signature checks: certificate stores, CMS
// structures and stacks of certificates.
namespace platform::openssl {

using X509StorePtr = std::unique_ptr<X509_STORE, Releaser<X509_STORE_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Releaser<CMS_ContentInfo_free>>;

// A stack of certificates that owns them.
inline void freeCertificateStack(STACK_OF(X509) * certificates) {
  sk_X509_pop_free(certificates, X509_free);
}
using X509StackPtr = std::unique_ptr<STACK_OF(X509), Releaser<freeCertificateStack>>;

}  // namespace platform::openssl
