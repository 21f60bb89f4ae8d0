#include <openssl/rsa.h>

#include "base/config/util/Base64.h"
#include "base/config/util/Hexadecimal.h"
#include "base/security/SecurityUtilities.h"

namespace zv {
namespace {

constexpr const char* kEncryptFunction = "encrypt(string:certificate:encoding:)";
constexpr const char* kDecryptFunction = "decrypt(string:certificate:privateKey:encoding:)";

// A context for RSA-OAEP with SHA-1 as hash and MGF1 hash and no label, or nothing.
openssl::PkeyContextPtr oaepContext(EVP_PKEY* key, bool encrypting) {
  openssl::PkeyContextPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!context) return nullptr;
  const int ready =
      encrypting ? EVP_PKEY_encrypt_init(context.get()) : EVP_PKEY_decrypt_init(context.get());
  if (ready != 1 || EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md_name(context.get(), "SHA1", nullptr) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md_name(context.get(), "SHA1", nullptr) != 1) {
    return nullptr;
  }
  return context;
}

}  // namespace

std::expected<std::string, SecurityError> SecurityUtilities::encrypt(std::string_view text,
                                                                     const Certificate& certificate,
                                                                     TextEncoding encoding) {
  const auto plaintext = encodeText(text, encoding);
  if (!plaintext) {
    return std::unexpected(SecurityError::invalidInput(
        "string to encrypt could not be converted to data", kEncryptFunction));
  }
  const auto thumbprint = hexadecimalBytes(certificate.sha1Fingerprint());
  if (!thumbprint) {
    return std::unexpected(SecurityError::invalidInput(
        "certificate thumbprint could not be converted to hexadecimal", kEncryptFunction));
  }
  const auto key = certificate.publicKey();
  if (!key || !key->supports(KeyAlgorithm::RsaEncryptionOaepSha1)) {
    return std::unexpected(SecurityError::keyDoesNotSupportAlgorithm(
        KeyAlgorithm::RsaEncryptionOaepSha1, kEncryptFunction));
  }
  auto context = oaepContext(key->get(), true);
  size_t length = 0;
  if (!context || EVP_PKEY_encrypt(context.get(), nullptr, &length, plaintext->data(),
                                   plaintext->size()) != 1) {
    return std::unexpected(SecurityError::encryptionFailed(openssl::takeErrorText()));
  }
  std::vector<std::uint8_t> message{static_cast<std::uint8_t>(thumbprint->size())};
  message.insert(message.end(), thumbprint->begin(), thumbprint->end());
  const size_t offset = message.size();
  message.resize(offset + length);
  if (EVP_PKEY_encrypt(context.get(), message.data() + offset, &length, plaintext->data(),
                       plaintext->size()) != 1) {
    return std::unexpected(SecurityError::encryptionFailed(openssl::takeErrorText()));
  }
  message.resize(offset + length);
  return base64Encode(message);
}

std::expected<std::string, SecurityError> SecurityUtilities::decrypt(std::string_view encrypted,
                                                                     const Certificate&,
                                                                     const PrivateKey& privateKey,
                                                                     TextEncoding encoding) {
  const auto message = base64Decode(encrypted);
  if (!message) {
    return std::unexpected(
        SecurityError::invalidInput("input string couldn't be base64 decoded", kDecryptFunction));
  }
  if (!privateKey.supports(KeyAlgorithm::RsaEncryptionOaepSha1)) {
    return std::unexpected(SecurityError::keyDoesNotSupportAlgorithm(
        KeyAlgorithm::RsaEncryptionOaepSha1, kDecryptFunction));
  }
  const size_t offset = message->empty() ? 1 : size_t{message->front()} + 1;
  if (message->size() <= offset) {
    return std::unexpected(SecurityError::invalidInput(
        "input data is malformed (data count < thumbprint length)", kDecryptFunction));
  }
  const std::span<const std::uint8_t> ciphertext(message->data() + offset,
                                                 message->size() - offset);
  auto context = oaepContext(privateKey.get(), false);
  size_t length = 0;
  if (!context || EVP_PKEY_decrypt(context.get(), nullptr, &length, ciphertext.data(),
                                   ciphertext.size()) != 1) {
    return std::unexpected(SecurityError::decryptionFailed(openssl::takeErrorText()));
  }
  std::vector<std::uint8_t> plaintext(length);
  const int decrypted = EVP_PKEY_decrypt(context.get(), plaintext.data(), &length,
                                         ciphertext.data(), ciphertext.size());
  if (decrypted != 1) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return std::unexpected(SecurityError::decryptionFailed(openssl::takeErrorText()));
  }
  plaintext.resize(length);
  auto text = decodeText(plaintext, encoding);
  OPENSSL_cleanse(plaintext.data(), plaintext.size());
  if (!text) {
    return std::unexpected(SecurityError::invalidInput(
        "decrypted data couldn't be converted to a string (specified encoding " +
            std::string(textEncodingName(encoding)) + " incorrect?)",
        kDecryptFunction));
  }
  return std::move(*text);
}

}  // namespace zv
