/*
 * Converts items between DER bytes and the PEM text of an item file: a certificate block, followed
 * for an identity by its unencrypted PKCS #8 key block. The label travels as the certificate's
 * alias, outside the DER, so relabelling changes neither thumbprint nor comparisons. Encoding
 * parses the input first, so bytes that are no certificate or key never reach a file. Decoding
 * reads the blocks in the order in which encoding wrote them.
 */
#include "platform/keychain/linux/KeychainItemFile.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "platform/crypto/OpenSslHandles.h"

namespace platform {
namespace {

using namespace platform::openssl;

// Both fileName() and isItemName() use these; with a changed prefix or suffix, files already
// stored are no longer recognised.
constexpr std::string_view kCertificatePrefix = "certificate-";
constexpr std::string_view kIdentityPrefix = "identity-";
constexpr std::string_view kSuffix = ".pem";

std::unexpected<KeychainError> decodeFailure(std::string detail) {
  return std::unexpected(KeychainError{KeychainStatus::Decode, std::move(detail)});
}

// Never asks a terminal for a pass phrase: item files hold no encrypted blocks.
int noPassphrase(char*, int, int, void*) { return -1; }

X509Ptr certificateFromDer(std::span<const std::uint8_t> der) {
  const unsigned char* cursor = der.data();
  X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  // The parser stops after the first complete structure and moves the cursor there. Trailing bytes
  // are refused: with 801 bytes holding an 800-byte certificate, the cursor stops at 800 and the
  // result is null. Otherwise the stored item would differ from the bytes the caller later looks
  // up.
  if (certificate && cursor != der.data() + der.size()) certificate.reset();
  return certificate;
}

Pkcs8Ptr keyFromDer(std::span<const std::uint8_t> der) {
  const unsigned char* cursor = der.data();
  Pkcs8Ptr key(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der.size())));
  // As for certificates, bytes left over after the key make the input invalid.
  if (key && cursor != der.data() + der.size()) key.reset();
  return key;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied before the BIO is freed.
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(length));
}

bool writeCertificate(BIO* bio, X509* certificate, const std::string& label) {
  // Without a label the file holds an ordinary CERTIFICATE block. An alias needs OpenSSL's TRUSTED
  // CERTIFICATE form, which carries it after the certificate.
  if (label.empty()) return PEM_write_bio_X509(bio, certificate) == 1;
  if (X509_alias_set1(certificate, reinterpret_cast<const unsigned char*>(label.data()),
                      static_cast<int>(label.size())) != 1) {
    return false;
  }
  return PEM_write_bio_X509_AUX(bio, certificate) == 1;
}

// Reads the leading certificate block in either form, with its alias as the label.
std::expected<KeychainCertificate, KeychainError> readCertificate(BIO* bio) {
  // Reading moves the BIO past this block, which lets decodeIdentity() go on to the key.
  X509Ptr certificate(PEM_read_bio_X509_AUX(bio, nullptr, noPassphrase, nullptr));
  if (!certificate) return decodeFailure("no certificate block");
  KeychainCertificate item;
  int aliasLength = 0;
  // A certificate without an alias leaves the label empty.
  if (const unsigned char* alias = X509_alias_get0(certificate.get(), &aliasLength)) {
    item.label.assign(reinterpret_cast<const char*>(alias), static_cast<size_t>(aliasLength));
  }
  unsigned char* der = nullptr;
  // This form leaves the alias out, so the bytes equal those of the same certificate without a
  // label. Given a null pointer, the call allocates the buffer, which is freed below.
  const int length = i2d_X509(certificate.get(), &der);
  if (length <= 0) return decodeFailure("certificate cannot be encoded");
  item.der.assign(der, der + length);
  OPENSSL_free(der);
  return item;
}

}  // namespace

std::string KeychainItemFile::thumbprint(std::span<const std::uint8_t> der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // SHA-1 gives 20 bytes, hence 40 digits.
  EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha1(), nullptr);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: 0xA7 becomes "A7".
    text.push_back(kDigits[digest[i] >> 4]);
    text.push_back(kDigits[digest[i] & 0x0f]);
  }
  return text;
}

std::string KeychainItemFile::fileName(Kind kind, std::span<const std::uint8_t> der) {
  const std::string_view prefix = kind == Kind::Certificate ? kCertificatePrefix : kIdentityPrefix;
  return std::string(prefix) + thumbprint(der) + std::string(kSuffix);
}

bool KeychainItemFile::isItemName(std::string_view name, Kind kind) {
  const std::string_view prefix = kind == Kind::Certificate ? kCertificatePrefix : kIdentityPrefix;
  // Something must stand between prefix and suffix: "identity-.pem" has exactly 9 + 4 = 13
  // characters and is refused. The middle need not be a thumbprint, so "identity-mail.pem" passes
  // and a file renamed by hand stays an item.
  return name.size() > prefix.size() + kSuffix.size() && name.starts_with(prefix) &&
         name.ends_with(kSuffix);
}

std::expected<std::string, KeychainError> KeychainItemFile::encode(
    const KeychainCertificate& item) {
  X509Ptr certificate = certificateFromDer(item.der);
  if (!certificate) return decodeFailure("not a DER certificate");
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !writeCertificate(bio.get(), certificate.get(), item.label)) {
    return decodeFailure("certificate cannot be written");
  }
  return bioText(bio.get());
}

std::expected<std::string, KeychainError> KeychainItemFile::encode(const KeychainIdentity& item) {
  X509Ptr certificate = certificateFromDer(item.certificateDer);
  if (!certificate) return decodeFailure("not a DER certificate");
  Pkcs8Ptr keyInfo = keyFromDer(item.privateKeyDer);
  // A key that did not parse skips the conversion, so one check covers both failures.
  PkeyPtr key(keyInfo ? EVP_PKCS82PKEY(keyInfo.get()) : nullptr);
  if (!key) return decodeFailure("not a PKCS #8 private key");
  // A key of another certificate is well-formed input, hence Parameter and not Decode.
  if (X509_check_private_key(certificate.get(), key.get()) != 1) {
    return std::unexpected(
        KeychainError{KeychainStatus::Parameter, "the private key does not match the certificate"});
  }
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The certificate must come first, because decodeIdentity() reads it before the key.
  if (!bio || !writeCertificate(bio.get(), certificate.get(), item.label) ||
      PEM_write_bio_PKCS8_PRIV_KEY_INFO(bio.get(), keyInfo.get()) != 1) {
    return decodeFailure("identity cannot be written");
  }
  return bioText(bio.get());
}

std::expected<KeychainCertificate, KeychainError> KeychainItemFile::decodeCertificate(
    std::string_view contents) {
  // The BIO reads the caller's memory without copying it, so the contents must outlive it. Text
  // from KeychainFolder::readFile() is at most 65536 bytes, which fits an int.
  BioPtr bio(BIO_new_mem_buf(contents.data(), static_cast<int>(contents.size())));
  if (!bio) return decodeFailure("out of memory");
  return readCertificate(bio.get());
}

std::expected<KeychainIdentity, KeychainError> KeychainItemFile::decodeIdentity(
    std::string_view contents) {
  BioPtr bio(BIO_new_mem_buf(contents.data(), static_cast<int>(contents.size())));
  if (!bio) return decodeFailure("out of memory");
  auto certificate = readCertificate(bio.get());
  if (!certificate) return std::unexpected(certificate.error());
  // Continues in the same BIO, so the key block has to follow the certificate.
  Pkcs8Ptr key(PEM_read_bio_PKCS8_PRIV_KEY_INFO(bio.get(), nullptr, noPassphrase, nullptr));
  if (!key) return decodeFailure("no private key block");
  unsigned char* der = nullptr;
  const int length = i2d_PKCS8_PRIV_KEY_INFO(key.get(), &der);
  if (length <= 0) return decodeFailure("private key cannot be encoded");
  KeychainIdentity identity{
      std::move(certificate->der), {der, der + length}, std::move(certificate->label)};
  // The buffer held the private key in the clear, so it is wiped before being freed; the
  // certificate's buffer needs no wiping.
  OPENSSL_clear_free(der, static_cast<size_t>(length));
  return identity;
}

}  // namespace platform
