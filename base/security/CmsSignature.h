#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "base/security/Certificate.h"
#include "base/security/OpenSsl.h"
#include "platform/crypto/OpenSslSignatureHandles.h"

namespace zv {

// A detached CMS signature (DER) over content the caller holds: the signature of a code
// directory or of an installer package's table-of-contents checksum.
class CmsSignature {
 public:
  enum class Outcome {
    valid,         // the signer signed this content and chains to a trusted authority
    badSignature,  // the signature does not match the content (or cannot be checked at all)
    untrusted,     // the signature matches, but its signer does not chain to a trusted authority
  };
  struct Verification {
    Outcome outcome;
    std::string reason;  // OpenSSL's text when not valid
  };

  // Fails (with OpenSSL's text) when the bytes are no CMS structure.
  static std::expected<CmsSignature, std::string> parse(std::span<const std::uint8_t> der);

  // The certificates the signature carries, the signer's first and then each one's issuer
  // among them; certificates outside that chain are left out.
  std::vector<Certificate> signerChain() const;

  // Checks the signature over `content`, then the signer's chain against the system's trusted
  // authorities (SystemTrustStore), with the signature's own certificates as intermediates.
  // A leaf that names its purposes must include `requiredPurpose` (an X509 XKU_* bit, or 0 for
  // none).
  Verification verify(std::span<const std::uint8_t> content, std::uint32_t requiredPurpose) const;

 private:
  explicit CmsSignature(openssl::CmsPtr cms) : cms_(std::move(cms)) {}
  std::shared_ptr<CMS_ContentInfo> cms_;
};

}  // namespace zv
