/*
 * Encrypts text for the held server certificate, in the same text encoding that
 * ProvisionSecurityCommand uses when decrypting.
 */
#include "localsecurity/passwords/WebEncryptor.h"

#include "base/security/SecurityUtilities.h"

namespace zv::localsecurity {

std::expected<std::string, SecurityError> MacWebEncryptor::encrypt(std::string_view text) const {
  return SecurityUtilities::encrypt(text, serverCertificate_, TextEncoding::Utf16LittleEndian);
}

}  // namespace zv::localsecurity
