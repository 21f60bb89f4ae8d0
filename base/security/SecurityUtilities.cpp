#include "base/security/SecurityUtilities.h"

#include <openssl/pem.h>
#include <unicode/ucasemap.h>
#include <unistd.h>

#include <cstring>

#include "base/config/identity/DirectoryRecords.h"
#include "base/config/util/Base64.h"
#include "platform/files/AtomicFile.h"
#include "platform/log/Logger.h"

namespace zv {
namespace {

using platform::KeychainStatus;

const platform::Logger& securityUtilitiesLogger() {
  static const platform::Logger instance{"com.velmora.zv.common", "securityutilities"};
  return instance;
}

bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads a text token by token, skipping white space before each, as PEM blocks are read.
class PemScanner {
 public:
  explicit PemScanner(std::string_view text) : text_(text) {}

  // Everything up to the marker (or to the end when it never comes); nothing when that is
  // empty.
  std::optional<std::string_view> scanUpTo(std::string_view marker) {
    skipWhiteSpace();
    const size_t found = text_.find(marker, position_);
    const size_t end = found == std::string_view::npos ? text_.size() : found;
    if (end == position_) return std::nullopt;
    const std::string_view scanned = text_.substr(position_, end - position_);
    position_ = end;
    return scanned;
  }

  bool scan(std::string_view marker) {
    skipWhiteSpace();
    if (text_.substr(position_).starts_with(marker)) {
      position_ += marker.size();
      return true;
    }
    return false;
  }

 private:
  void skipWhiteSpace() {
    while (position_ < text_.size() && isWhiteSpace(text_[position_])) ++position_;
  }

  std::string_view text_;
  size_t position_ = 0;
};

std::expected<std::string, SecurityError> readTextFile(const std::filesystem::path& file) {
  auto text = platform::readWholeFile(file);
  if (!text) return std::unexpected(SecurityError::fileReadFailed(file, text.error().message()));
  return std::move(*text);
}

// The certificate inside a PEM body: plain DER, or DER followed by the trust and alias part
// that "TRUSTED CERTIFICATE" blocks carry. Nothing when the bytes are neither.
std::optional<std::vector<std::uint8_t>> plainCertificateDer(
    const std::vector<std::uint8_t>& body) {
  const unsigned char* cursor = body.data();
  openssl::X509Ptr certificate(d2i_X509_AUX(nullptr, &cursor, static_cast<long>(body.size())));
  if (!certificate || cursor != body.data() + body.size()) return std::nullopt;
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate.get(), &der);
  if (length <= 0) return std::nullopt;
  std::vector<std::uint8_t> plain(der, der + length);
  OPENSSL_free(der);
  return plain;
}

std::string foldCase(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(
      ucasemap_open("", U_FOLD_CASE_DEFAULT, &status), ucasemap_close);
  if (U_FAILURE(status)) return text;
  std::string folded(text.size() * 3 + 1, '\0');
  const int32_t length =
      ucasemap_utf8FoldCase(map.get(), folded.data(), static_cast<int32_t>(folded.size()),
                            text.data(), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return text;
  folded.resize(static_cast<size_t>(length));
  return folded;
}

// Every certificate of the keychains, in order; the first failing search ends the walk.
std::expected<std::vector<platform::KeychainCertificate>, platform::KeychainError> allCertificates(
    const std::vector<std::shared_ptr<platform::Keychain>>& keychains) {
  std::vector<platform::KeychainCertificate> all;
  for (const auto& keychain : keychains) {
    auto certificates = keychain->certificates();
    if (!certificates) return std::unexpected(certificates.error());
    all.insert(all.end(), std::make_move_iterator(certificates->begin()),
               std::make_move_iterator(certificates->end()));
  }
  return all;
}

std::expected<std::vector<platform::KeychainCertificate>, platform::KeychainError>
searchListCertificates() {
  auto keychains = platform::KeychainServices::shared()->searchList();
  if (!keychains) return std::unexpected(keychains.error());
  return allCertificates(*keychains);
}

}  // namespace

SecurityUtilities::CertificateResult SecurityUtilities::certificateFromDer(
    std::span<const std::uint8_t> der) {
  return Certificate::fromDer(der, "certificate(derData:)");
}

SecurityUtilities::CertificateResult SecurityUtilities::certificateFromPem(std::string_view pem) {
  PemScanner scanner(pem);
  scanner.scanUpTo("-----BEGIN ");
  if (!scanner.scan("-----BEGIN ")) return std::unexpected(SecurityError::certificateDataInvalid());
  scanner.scanUpTo("CERTIFICATE-----");
  if (!scanner.scan("CERTIFICATE-----")) {
    return std::unexpected(SecurityError::certificateDataInvalid());
  }
  const auto body = scanner.scanUpTo("-----END ");
  if (!body || !scanner.scan("-----END ")) {
    return std::unexpected(SecurityError::certificateDataInvalid());
  }
  scanner.scanUpTo("CERTIFICATE-----");
  if (!scanner.scan("CERTIFICATE-----")) {
    return std::unexpected(SecurityError::certificateDataInvalid());
  }
  const auto bytes = base64Decode(*body, Base64Decoding::IgnoreUnknownCharacters);
  if (!bytes) return std::unexpected(SecurityError::certificateDataDecodingFailed());
  if (auto plain = plainCertificateDer(*bytes)) return certificateFromDer(*plain);
  return certificateFromDer(*bytes);
}

SecurityUtilities::CertificateResult SecurityUtilities::certificateFromPemFile(
    const std::filesystem::path& file) {
  const auto text = readTextFile(file);
  if (!text) return std::unexpected(text.error());
  auto certificate = certificateFromPem(*text);
  if (certificate) return certificate;
  switch (certificate.error().code()) {
    case SecurityError::Code::CertificateDataDecodingFailed:
      return std::unexpected(SecurityError::certificateFileDecodingFailed(file));
    case SecurityError::Code::CertificateDataInvalid:
      return std::unexpected(SecurityError::certificateFileInvalid(file));
    default:
      return certificate;
  }
}

SecurityUtilities::CertificateResult SecurityUtilities::certificateWithLabel(
    const std::string& label) {
  const auto certificates = searchListCertificates();
  if (!certificates) {
    return std::unexpected(SecurityError::certificateNotFound(label, certificates.error().status));
  }
  for (const auto& item : *certificates) {
    if (item.label != label) continue;
    if (auto certificate = certificateFromDer(item.der)) return certificate;
  }
  return std::unexpected(SecurityError::certificateNotFound(label, KeychainStatus::ItemNotFound));
}

SecurityUtilities::CertificateResult SecurityUtilities::certificateWithFingerprint(
    const std::string& thumbprint) {
  const std::string label = "thumbprint " + thumbprint;
  const auto certificates = searchListCertificates();
  if (!certificates) {
    return std::unexpected(SecurityError::certificateNotFound(label, certificates.error().status));
  }
  if (certificates->empty()) {
    return std::unexpected(SecurityError::certificateNotFound(label, KeychainStatus::ItemNotFound));
  }
  for (const auto& item : *certificates) {
    auto certificate = certificateFromDer(item.der);
    if (certificate && certificate->sha1Fingerprint() == thumbprint) return certificate;
  }
  return std::unexpected(SecurityError::certificateNotFound(label, 0));
}

std::expected<std::optional<Certificate>, SecurityError>
SecurityUtilities::certificateWithIssuerCommonName(
    const std::string& commonName, const std::shared_ptr<platform::Keychain>& keychain) {
  auto certificates = keychain ? allCertificates({keychain}) : searchListCertificates();
  if (!certificates) return std::unexpected(SecurityError::keychainFailure(certificates.error()));
  if (certificates->empty()) {
    return std::unexpected(SecurityError::keychainFailure(
        {KeychainStatus::ItemNotFound, keychain ? keychain->path().string() : "search list"}));
  }
  securityUtilitiesLogger().debug("Found {} certificate(s) on {} keychain", certificates->size(),
                                  keychain ? "specified" : "default");
  const std::string target = "CN=" + commonName;
  securityUtilitiesLogger().debug("Looking for issuer name \"{}\"...", target);
  for (const auto& item : *certificates) {
    auto certificate = certificateFromDer(item.der);
    if (!certificate) continue;
    const auto issuer = certificate->issuerName();
    securityUtilitiesLogger().debug("...saw issuer name \"{}\" on cert \"{}\"",
                                    issuer.value_or("<nil>"), certificate->messageLabel());
    if (issuer == target) return std::optional<Certificate>(std::move(*certificate));
  }
  return std::optional<Certificate>();
}

SecurityUtilities::CertificateResult SecurityUtilities::addCertificate(
    std::span<const std::uint8_t> der, platform::PreferenceDomain domain) {
  if (domain != platform::PreferenceDomain::System) {
    if (auto switched = KeychainUtilities::setPreferenceDomain(domain); !switched) {
      return std::unexpected(switched.error());
    }
  }
  auto keychain = KeychainUtilities::defaultKeychain(domain);
  if (!keychain) return std::unexpected(keychain.error());
  auto certificate = certificateFromDer(der);
  if (!certificate) return certificate;
  auto added = (*keychain)->addCertificate({certificate->data(), certificate->cn().value_or("")});
  if (!added && added.error().status != KeychainStatus::DuplicateItem) {
    return std::unexpected(
        SecurityError::addCertificateFailed(certificate->messageLabel(), added.error().status));
  }
  return certificate;
}

std::expected<std::optional<Identity>, SecurityError> SecurityUtilities::findIdentityWithLabel(
    const std::string& label) {
  auto keychains = platform::KeychainServices::shared()->searchList();
  if (!keychains) return std::unexpected(SecurityError::keychainFailure(keychains.error()));
  const std::string wanted = foldCase(label);
  for (const auto& keychain : *keychains) {
    auto identities = keychain->identities();
    if (!identities) return std::unexpected(SecurityError::keychainFailure(identities.error()));
    for (const auto& item : *identities) {
      if (foldCase(item.label) != wanted) continue;
      auto certificate = certificateFromDer(item.certificateDer);
      const unsigned char* cursor = item.privateKeyDer.data();
      openssl::Pkcs8Ptr keyInfo(
          d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(item.privateKeyDer.size())));
      openssl::PkeyPtr key(keyInfo ? EVP_PKCS82PKEY(keyInfo.get()) : nullptr);
      if (!certificate || !key) {
        securityUtilitiesLogger().error(
            "Skipping identity \"{}\" of keychain {} that cannot be read", item.label,
            keychain->path().string());
        continue;
      }
      return Identity(std::move(*certificate), PrivateKey(std::move(key)), item.label, keychain);
    }
  }
  return std::nullopt;
}

std::optional<Identity> SecurityUtilities::identityWithLabel(const std::string& label) {
  auto found = findIdentityWithLabel(label);
  if (found) return std::move(*found);
  securityUtilitiesLogger().error("Unable to search for identities: {}",
                                  found.error().description());
  return std::nullopt;
}

SecurityUtilities::PrivateKeyResult SecurityUtilities::privateKeyFromPem(std::string_view pem) {
  static constexpr std::string_view kBegin = "-----BEGIN PRIVATE KEY-----";
  static constexpr std::string_view kEnd = "-----END PRIVATE KEY-----";
  PemScanner scanner(pem);
  if (!scanner.scan(kBegin)) return std::unexpected(SecurityError::privateKeyDataInvalid());
  const auto body = scanner.scanUpTo(kEnd);
  if (!body || !scanner.scan(kEnd)) return std::unexpected(SecurityError::privateKeyDataInvalid());
  const auto bytes = base64Decode(*body, Base64Decoding::IgnoreUnknownCharacters);
  if (!bytes) return std::unexpected(SecurityError::privateKeyDataDecodingFailed());

  const unsigned char* cursor = bytes->data();
  openssl::Pkcs8Ptr keyInfo(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(bytes->size())));
  openssl::PkeyPtr key(
      keyInfo && cursor == bytes->data() + bytes->size() ? EVP_PKCS82PKEY(keyInfo.get()) : nullptr);
  if (!key) {
    securityUtilitiesLogger().debug("SecItemImport failed: {}",
                                    secErrorDescription(KeychainStatus::UnknownFormat));
    return std::unexpected(SecurityError::privateKeyCreationFailed(KeychainStatus::UnknownFormat));
  }
  return PrivateKey(std::move(key));
}

SecurityUtilities::PrivateKeyResult SecurityUtilities::privateKeyFromPemFile(
    const std::filesystem::path& file) {
  const auto text = readTextFile(file);
  if (!text) return std::unexpected(text.error());
  auto key = privateKeyFromPem(*text);
  if (key) return key;
  switch (key.error().code()) {
    case SecurityError::Code::PrivateKeyDataDecodingFailed:
      return std::unexpected(SecurityError::privateKeyFileDecodingFailed(file));
    case SecurityError::Code::PrivateKeyDataInvalid:
      return std::unexpected(SecurityError::privateKeyFileInvalid(file));
    default:
      return key;
  }
}

std::expected<std::shared_ptr<platform::Keychain>, SecurityError> KeychainUtilities::keychainAt(
    const std::filesystem::path& folder) {
  auto keychain = platform::KeychainServices::shared()->open(folder);
  if (!keychain) return std::unexpected(SecurityError::keychainFailure(keychain.error()));
  return *keychain;
}

std::expected<void, SecurityError> KeychainUtilities::setPreferenceDomain(
    platform::PreferenceDomain domain) {
  auto set = platform::KeychainServices::shared()->setPreferenceDomain(domain);
  if (!set) return std::unexpected(SecurityError::keychainFailure(set.error()));
  return {};
}

std::expected<std::shared_ptr<platform::Keychain>, SecurityError>
KeychainUtilities::defaultKeychain(platform::PreferenceDomain domain) {
  auto keychain = platform::KeychainServices::shared()->defaultKeychain(domain);
  if (!keychain) return std::unexpected(SecurityError::keychainFailure(keychain.error()));
  return *keychain;
}

std::expected<Identity, SecurityError> KeychainUtilities::importPkcs12(
    std::span<const std::uint8_t> bundle, const std::string& passphrase,
    platform::PreferenceDomain domain) {
  static constexpr const char* kFunction = "importPkcs12";
  const unsigned char* cursor = bundle.data();
  openssl::Pkcs12Ptr parsed(d2i_PKCS12(nullptr, &cursor, static_cast<long>(bundle.size())));
  EVP_PKEY* rawKey = nullptr;
  X509* rawCertificate = nullptr;
  if (!parsed ||
      PKCS12_parse(parsed.get(), passphrase.c_str(), &rawKey, &rawCertificate, nullptr) != 1) {
    return std::unexpected(SecurityError::invalidInput(
        "a PKCS #12 bundle that cannot be opened with its pass phrase: " + openssl::takeErrorText(),
        kFunction));
  }
  openssl::PkeyPtr key(rawKey);
  openssl::X509Ptr x509(rawCertificate);
  if (!key || !x509)
    return std::unexpected(
        SecurityError::invalidInput("a PKCS #12 bundle without certificate and key", kFunction));
  int aliasLength = 0;
  const unsigned char* alias = X509_alias_get0(x509.get(), &aliasLength);
  const std::string label =
      alias ? std::string(reinterpret_cast<const char*>(alias), aliasLength) : "";
  openssl::Pkcs8Ptr keyInfo(EVP_PKEY2PKCS8(key.get()));
  unsigned char* keyDer = nullptr;
  const int keyLength = keyInfo ? i2d_PKCS8_PRIV_KEY_INFO(keyInfo.get(), &keyDer) : -1;
  if (keyLength <= 0)
    return std::unexpected(SecurityError::privateKeyCreationFailed(KeychainStatus::UnknownFormat));
  std::vector<std::uint8_t> privateKeyDer(keyDer, keyDer + keyLength);
  OPENSSL_clear_free(keyDer, static_cast<size_t>(keyLength));

  Certificate certificate(std::move(x509));
  auto keychain = defaultKeychain(domain);
  if (!keychain) return std::unexpected(keychain.error());
  if (auto added = (*keychain)->addIdentity({certificate.data(), privateKeyDer, label}); !added)
    return std::unexpected(SecurityError::keychainFailure(added.error()));
  return Identity(std::move(certificate), PrivateKey(std::move(key)), label, *keychain);
}

}  // namespace zv
