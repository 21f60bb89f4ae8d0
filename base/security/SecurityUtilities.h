#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/security/Certificate.h"
#include "base/security/Identity.h"
#include "base/security/PrivateKey.h"
#include "base/security/SecurityError.h"
#include "base/security/TextEncoding.h"
#include "platform/keychain/KeychainServices.h"

namespace zv {

// Certificates, private keys, identities and keychains; the agent's bearer token; secrets
// encrypted for a certificate. Stateless: every operation works on its arguments and the
// process's key store.
class SecurityUtilities {
 public:
  using CertificateResult = std::expected<Certificate, SecurityError>;
  using PrivateKeyResult = std::expected<PrivateKey, SecurityError>;

  // Certificates from their encodings. PEM text may carry other blocks and text around the
  // certificate, and stray characters inside its Base64 body; the "TRUSTED CERTIFICATE" form
  // (with its trust and alias part) is read as well as the plain one.
  static CertificateResult certificateFromDer(std::span<const std::uint8_t> der);
  static CertificateResult certificateFromPem(std::string_view pem);
  static CertificateResult certificateFromPemFile(const std::filesystem::path& file);

  // Lookups in the keychain search list.
  static CertificateResult certificateWithLabel(const std::string& label);
  // The thumbprint is compared as exact text (upper-case hexadecimal).
  static CertificateResult certificateWithFingerprint(const std::string& thumbprint);
  // The first certificate issued by that common name in the keychain, or in the search list
  // when none is given; a search that finds no certificate at all fails.
  static std::expected<std::optional<Certificate>, SecurityError> certificateWithIssuerCommonName(
      const std::string& commonName, const std::shared_ptr<platform::Keychain>& keychain);

  // Adds to the default keychain of the domain (switching the process to that domain unless it
  // is the system domain). A certificate already there counts as added.
  static CertificateResult addCertificate(std::span<const std::uint8_t> der,
                                          platform::PreferenceDomain domain);

  // The first identity of the search list whose label matches regardless of case; nothing
  // when there is none. A key store that could not be read is an error, never "none".
  static std::expected<std::optional<Identity>, SecurityError> findIdentityWithLabel(
      const std::string& label);
  // The same, with a failed search logged and taken as none.
  static std::optional<Identity> identityWithLabel(const std::string& label);

  // Only an unencrypted PKCS #8 block ("PRIVATE KEY") at the start of the text.
  static PrivateKeyResult privateKeyFromPem(std::string_view pem);
  static PrivateKeyResult privateKeyFromPemFile(const std::filesystem::path& file);

  // "Bearer " + header + "." + payload + "." + signature, each base64url: a JSON web token
  // signed RS256 with the agent's key, its header carrying the agent certificate.
  static std::expected<std::string, SecurityError> makeBearerToken(const Certificate& certificate,
                                                                   const PrivateKey& privateKey,
                                                                   const std::string& agentId);
  static std::expected<std::string, SecurityError> makeBearerToken(
      const Certificate& certificate, const PrivateKey& privateKey, const std::string& agentId,
      std::chrono::system_clock::time_point now);
  static std::expected<std::string, SecurityError> makeBearerToken(const Identity& identity,
                                                                   const std::string& agentId);
  static std::expected<std::vector<std::uint8_t>, SecurityError> bearerTokenSignature(
      std::string_view input, const PrivateKey& key);

  // Base64 of: one byte (20), the certificate's SHA-1 thumbprint, and the RSA-OAEP (SHA-1)
  // ciphertext of the text in the given encoding. Only the holder of the certificate's
  // private key can read it back; the thumbprint is not checked when decrypting.
  static std::expected<std::string, SecurityError> encrypt(std::string_view text,
                                                           const Certificate& certificate,
                                                           TextEncoding encoding);
  static std::expected<std::string, SecurityError> decrypt(std::string_view encrypted,
                                                           const Certificate& certificate,
                                                           const PrivateKey& privateKey,
                                                           TextEncoding encoding);
};

// Opening keychains and choosing the process's preference domain.
class KeychainUtilities {
 public:
  static std::expected<std::shared_ptr<platform::Keychain>, SecurityError> keychainAt(
      const std::filesystem::path& folder);
  static std::expected<void, SecurityError> setPreferenceDomain(platform::PreferenceDomain domain);
  static std::expected<std::shared_ptr<platform::Keychain>, SecurityError> defaultKeychain(
      platform::PreferenceDomain domain);
  // Adds the certificate and private key of a PKCS #12 bundle to the default keychain of the
  // domain as one identity, labelled with the bundle's friendly name.
  static std::expected<Identity, SecurityError> importPkcs12(std::span<const std::uint8_t> bundle,
                                                             const std::string& passphrase,
                                                             platform::PreferenceDomain domain);
};

}  // namespace zv
