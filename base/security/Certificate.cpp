/*
 * Holds an OpenSSL certificate together with its DER bytes, encoded once in the constructor and
 * used for the fingerprint and for keychain deletion. Input comes through fromDer, which turns
 * down bad bytes before an object exists. The readers then take names, serial number and key from
 * the OpenSSL structure at each call and give nothing when a part is absent. Copies share the one
 * X509 through its shared_ptr.
 */
#include "base/security/Certificate.h"

#include <openssl/err.h>

#include "base/config/identity/DirectoryRecords.h"
#include "base/security/DataDigest.h"
#include "platform/keychain/KeychainServices.h"
#include "platform/log/Logger.h"

namespace zv {
namespace {

const platform::Logger& certificateLogger() {
  static const platform::Logger instance{"com.velmora.zv.common", "securityutilities"};
  return instance;
}

// The entry's text converted to UTF-8. A missing entry and a failed conversion both give nothing,
// while an empty value (length 0) gives an empty string. OpenSSL allocates the buffer, so it is
// copied and then released with OPENSSL_free.
std::optional<std::string> entryText(X509_NAME* name, int index) {
  const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, index);
  unsigned char* utf8 = nullptr;
  const int length = entry ? ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry)) : -1;
  if (length < 0) return std::nullopt;
  std::string text(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
  OPENSSL_free(utf8);
  return text;
}

// The content octets of the serial number exactly as encoded (two's complement).
std::optional<std::vector<std::uint8_t>> serialContent(const ASN1_INTEGER* serial) {
  // A null output pointer makes OpenSSL allocate the buffer for the whole encoding: tag, length,
  // then content.
  unsigned char* encoded = nullptr;
  const int length = serial ? i2d_ASN1_INTEGER(serial, &encoded) : -1;
  if (length < 2) return std::nullopt;
  std::vector<std::uint8_t> tlv(encoded, encoded + length);
  OPENSSL_free(encoded);
  size_t offset = 2;
  // Tag and length take one byte each, unless the length byte has its high bit set: its low seven
  // bits then count further length bytes. For 02 01 05 the content starts at offset 2; a length
  // byte of 0x81 moves it to 3.
  if (tlv[1] & 0x80) offset += tlv[1] & 0x7F;
  if (offset > tlv.size()) return std::nullopt;
  return std::vector<std::uint8_t>(tlv.begin() + static_cast<long>(offset), tlv.end());
}

}  // namespace

// Takes over the caller's reference, with X509_free as the shared_ptr's deleter. If encoding
// fails, der_ stays empty.
Certificate::Certificate(openssl::X509Ptr certificate)
    : certificate_(certificate.release(), X509_free) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate_.get(), &der);
  if (length > 0) der_.assign(der, der + length);
  OPENSSL_free(der);
}

std::expected<Certificate, SecurityError> Certificate::fromDer(std::span<const std::uint8_t> der,
                                                               std::string_view function) {
  const unsigned char* cursor = der.data();
  openssl::X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  // d2i_X509 moves the cursor past what it has read, so a cursor short of the end means bytes
  // follow the certificate, and that input is refused too.
  if (!certificate || cursor != der.data() + der.size()) {
    // OpenSSL's error queue belongs to the thread; entries left here would turn up in the error
    // text of a later, unrelated operation.
    ERR_clear_error();
    return std::unexpected(SecurityError::invalidInput("not a valid DER-encoded X.509 certificate",
                                                       std::string(function)));
  }
  if (!serialContent(X509_get0_serialNumber(certificate.get()))) {
    return std::unexpected(SecurityError::invalidInput(
        "not a valid X.509 certificate (missing serial number: \"" +
            secErrorDescription(platform::KeychainStatus::Decode) + "\")",
        std::string(function)));
  }
  return Certificate(std::move(certificate));
}

std::expected<Certificate, SecurityError> Certificate::make(std::span<const std::uint8_t> der) {
  return fromDer(der, "make(from:)");
}

std::string Certificate::sha1Fingerprint() const { return sha1Hexadecimal(der_); }

// Each lookup resumes after the index it is given, -1 meaning from the start, so the loop ends
// with the last common name: a subject with CN=a followed by CN=b gives "b".
std::optional<std::string> Certificate::cn() const {
  X509_NAME* subject = X509_get_subject_name(certificate_.get());
  int last = -1;
  for (int index = -1; (index = X509_NAME_get_index_by_NID(subject, NID_commonName, index)) >= 0;) {
    last = index;
  }
  if (last < 0) return std::nullopt;
  return entryText(subject, last);
}

std::optional<std::string> Certificate::serialNumber() const {
  const auto content = serialContent(X509_get0_serialNumber(certificate_.get()));
  if (!content) {
    certificateLogger().error("{} returned an error: ({}) {}", "SecCertificateCopySerialNumberData",
                              platform::KeychainStatus::Decode,
                              secErrorDescription(platform::KeychainStatus::Decode));
    return std::nullopt;
  }
  // BN_bin2bn takes the bytes as an unsigned magnitude, so the two's complement sign is lost:
  // content 00 FF gives "255", and so does content FF, which encodes -1.
  openssl::BignumPtr number(BN_bin2bn(content->data(), static_cast<int>(content->size()), nullptr));
  char* decimal = number ? BN_bn2dec(number.get()) : nullptr;
  if (decimal == nullptr) return std::nullopt;
  std::string text(decimal);
  OPENSSL_free(decimal);
  return text;
}

std::optional<std::string> Certificate::issuerName() const {
  X509_NAME* issuer = X509_get_issuer_name(certificate_.get());
  if (issuer == nullptr) {
    certificateLogger().error("Could not retrieve issuer name from certificate \"{}\"",
                              cn().value_or("<untitled>"));
    return std::nullopt;
  }
  // Searching from -1 stops at the first common name, where cn() goes on to the last.
  const int index = X509_NAME_get_index_by_NID(issuer, NID_commonName, -1);
  if (index < 0) return std::nullopt;
  const auto value = entryText(issuer, index);
  if (!value) return std::nullopt;
  return "CN=" + *value;
}

std::optional<PublicKey> Certificate::publicKey() const {
  // The key is borrowed from the certificate, so it is not freed here.
  EVP_PKEY* key = X509_get0_pubkey(certificate_.get());
  if (key == nullptr) return std::nullopt;
  return PublicKey(key);
}

std::string Certificate::messageLabel() const {
  if (auto name = cn()) return *name;
  if (auto serial = serialNumber()) return *serial;
  return "<unlabeled>";
}

// Tries each keychain of the search list in turn. One that lacks the certificate is passed over,
// but any other failure ends the search at once, and deletions already made in earlier keychains
// stand. Only when no keychain held it is ItemNotFound reported.
std::expected<void, SecurityError> Certificate::deleteFromKeychain() const {
  auto keychains = platform::KeychainServices::shared()->searchList();
  if (!keychains) {
    return std::unexpected(
        SecurityError::deleteCertificateFailed(messageLabel(), keychains.error().status));
  }
  bool deleted = false;
  for (const auto& keychain : *keychains) {
    auto result = keychain->deleteCertificate(der_);
    if (result) {
      deleted = true;
      continue;
    }
    if (result.error().status != platform::KeychainStatus::ItemNotFound) {
      return std::unexpected(
          SecurityError::deleteCertificateFailed(messageLabel(), result.error().status));
    }
  }
  if (!deleted) {
    return std::unexpected(SecurityError::deleteCertificateFailed(
        messageLabel(), platform::KeychainStatus::ItemNotFound));
  }
  return {};
}

}  // namespace zv
