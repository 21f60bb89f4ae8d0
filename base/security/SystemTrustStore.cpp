/*
 * Builds an OpenSSL store from the system's certificate bundle. A bundle that cannot be read is
 * logged and the store is still returned, so null comes back only when the store itself cannot be
 * made.
 */
#include "base/security/SystemTrustStore.h"

#include <filesystem>

#include "platform/log/Logger.h"
#include "platform/root/SystemRoot.h"

namespace zv {

openssl::X509StorePtr SystemTrustStore::load() {
  openssl::X509StorePtr store(X509_STORE_new());
  if (!store) return store;
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  const auto bundle = platform::SystemRoot::resolve(std::string(kBundlePath));
  std::error_code error;
  if (!std::filesystem::is_regular_file(bundle, error) ||
      X509_STORE_load_file(store.get(), bundle.c_str()) != 1) {
    // Made at the first failure and kept for later ones.
    static const platform::Logger logger{"com.velmora.zv.common", "trust"};
    logger.error("Unable to read the trusted authorities of {}: {}", bundle.string(),
                 openssl::takeErrorText("the file is missing"));
  }
  return store;
}

}  // namespace zv
