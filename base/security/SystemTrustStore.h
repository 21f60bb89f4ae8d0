#pragma once

#include <string_view>

#include "base/security/OpenSsl.h"
#include "platform/crypto/OpenSslSignatureHandles.h"

namespace zv {

// The authorities the agent trusts for signatures it checks itself (code and installer
// packages): the system's certificate bundle, read through the system root so that a test root
// holds its own. The platform's own anchors are not there unless that bundle holds them.
class SystemTrustStore {
 public:
  // The bundle's logical path; the HTTP sessions read the same file for server trust.
  static constexpr std::string_view kBundlePath = "/etc/ssl/certs/ca-certificates.crt";

  // A fresh store of the bundle's certificates (empty when the bundle is missing or unreadable,
  // so nothing chains), for any purpose: callers check the leaf's own purpose themselves.
  // Never fetches anything.
  static openssl::X509StorePtr load();
};

}  // namespace zv
