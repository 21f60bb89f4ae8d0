#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "base/security/Certificate.h"
#include "pkgcheck/package/CmsSignerStatus.h"
#include "pkgcheck/package/SecCall.h"
#include "platform/crypto/OpenSslSignatureHandles.h"

namespace dravik {

// A decoded CMS signed-data message with the detached content it signs.
class CmsDecoder {
 public:
  // Decodes the DER message (the whole of it, as one update) and keeps the detached content.
  static std::expected<CmsDecoder, SecCallError> make(
      std::span<const std::uint8_t> message, std::span<const std::uint8_t> detachedContent);

  // Checks the signer at `index`: its signature over the detached content (through the signed
  // attributes when there are any), then its certificate's chain to the system's trusted
  // authorities with no network access. The signer's certificate is looked for among the
  // message's certificates and `certificates`; those also serve as intermediates.
  // Fails only when the check cannot be made.
  std::expected<CmsSignerStatus, SecCallError> copySignerStatus(
      std::size_t index, const std::vector<zv::Certificate>& certificates) const;

 private:
  CmsDecoder(zv::openssl::CmsPtr message, std::vector<std::uint8_t> content)
      : message_(std::move(message)), content_(std::move(content)) {}

  std::shared_ptr<CMS_ContentInfo> message_;
  std::vector<std::uint8_t> content_;
};

}  // namespace dravik
