/*
 * Deletes the identity from its keychain by the certificate's data; a failure carries the
 * certificate's label and the keychain's status.
 */
#include "base/security/Identity.h"

namespace zv {

std::expected<void, SecurityError> Identity::deleteFromKeychain() const {
  if (auto deleted = keychain_->deleteIdentity(certificate_.data()); !deleted) {
    return std::unexpected(
        SecurityError::deleteIdentityFailed(certificate_.messageLabel(), deleted.error().status));
  }
  return {};
}

}  // namespace zv
