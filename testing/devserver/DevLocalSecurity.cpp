/*
 * Encrypts passwords for a certificate, opens those encrypted for the server's key, and keeps
 * credentials, provisioned passwords and posted changes in memory. encryptFor and decrypt mirror
 * each other: UTF-8 text becomes UTF-16LE, is encrypted with RSA-OAEP, gets a 21-byte header and
 * is written as Base64. Setters and getters put ids through the same upper-casing, which is what
 * makes lookups ignore case. The mutex guards the stored data only; the cryptography runs outside
 * it.
 */
#include "testing/devserver/DevLocalSecurity.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>

namespace devserver {
namespace {

std::string upperCaseId(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), ::toupper);
  return text;
}

// The kernel gives a new random UUID in lower case at each read of this file.
std::string newPasswordChangeId() {
  std::ifstream in("/proc/sys/kernel/random/uuid");
  std::string text;
  std::getline(in, text);
  return upperCaseId(text);
}

// EVP_DecodeBlock counts padding as decoded zero bytes, so the trailing "=" signs are counted and
// cut off again: "TQ==" decodes to length 3, less 2, which leaves one byte. Text it cannot decode
// gives nothing.
std::optional<std::vector<unsigned char>> decodedBase64Text(const std::string& text) {
  std::vector<unsigned char> bytes(text.size());
  const int length =
      EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  if (length < 0) return std::nullopt;
  std::size_t padding = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++padding;
  // The minimum keeps the unsigned subtraction from wrapping when there are more "=" signs than
  // decoded bytes.
  bytes.resize(static_cast<std::size_t>(length) - std::min<std::size_t>(padding, length));
  return bytes;
}

// UTF-16LE of the basic plane to UTF-8; enough for the passwords the agent makes.
std::string utf8FromUtf16(const std::vector<unsigned char>& bytes) {
  std::string text;
  // The condition needs a whole pair, so an odd last byte is dropped and never read past.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const unsigned code = bytes[i] | (bytes[i + 1] << 8);
    if (code < 0x80) {
      text += static_cast<char>(code);
    } else if (code < 0x800) {
      // Two bytes up to U+07FF: U+00E9 becomes C3 A9.
      text += static_cast<char>(0xC0 | (code >> 6));
      text += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      // Three bytes for the rest: U+20AC becomes E2 82 AC.
      text += static_cast<char>(0xE0 | (code >> 12));
      text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return text;
}

// UTF-8 to UTF-16LE, the basic plane only; nothing for text outside it or not UTF-8.
std::optional<std::vector<unsigned char>> utf16FromUtf8(const std::string& text) {
  std::vector<unsigned char> bytes;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte tells the sequence length. Zero stands for a lead that is not accepted: a
    // stray continuation byte or the start of a four-byte sequence, which lies outside the basic
    // plane.
    const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : 0;
    if (length == 0 || i + length > text.size()) return std::nullopt;
    unsigned code = length == 1 ? lead : length == 2 ? (lead & 0x1F) : (lead & 0x0F);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      // Each following byte must start with the bits 10, otherwise the text is not UTF-8.
      if ((next >> 6) != 2) return std::nullopt;
      code = (code << 6) | (next & 0x3F);
    }
    // Low byte first, so U+20AC is stored as AC 20.
    bytes.push_back(static_cast<unsigned char>(code & 0xFF));
    bytes.push_back(static_cast<unsigned char>(code >> 8));
    i += length;
  }
  return bytes;
}

// EVP_EncodeBlock also writes a terminating NUL, hence the one extra byte, which the resize
// removes. 277 bytes, the header and a 256-byte ciphertext, give 372 characters.
std::string base64Text(const std::vector<unsigned char>& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                     static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

}  // namespace

std::optional<std::string> DevLocalSecurity::encryptFor(const std::filesystem::path& certificate,
                                                        const std::string& password) {
  const auto plain = utf16FromUtf8(password);
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(certificate.c_str(), "r"), &std::fclose);
  if (!plain || !file) return std::nullopt;
  std::unique_ptr<X509, void (*)(X509*)> x509(
      PEM_read_X509_AUX(file.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!x509) return std::nullopt;
  // One length byte and the certificate's SHA-1 thumbprint, then the ciphertext.
  std::vector<unsigned char> message(21);
  unsigned int thumbprintSize = 0;
  if (X509_digest(x509.get(), EVP_sha1(), message.data() + 1, &thumbprintSize) != 1 ||
      thumbprintSize != 20)
    return std::nullopt;
  message[0] = 20;
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(X509_get_pubkey(x509.get()), &EVP_PKEY_free);
  if (!key) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> context(
      EVP_PKEY_CTX_new(key.get(), nullptr), &EVP_PKEY_CTX_free);
  std::size_t size = 0;
  // Padding and digest can be set only after the init call, and decrypt must use the same ones.
  // The last call has no output buffer and just asks for the ciphertext size. OAEP with SHA-1
  // leaves room for the key size less 42 bytes, 214 for a 2048-bit key or 107 UTF-16 units; a
  // longer password gives nothing.
  if (!context || EVP_PKEY_encrypt_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), EVP_sha1()) <= 0 ||
      EVP_PKEY_encrypt(context.get(), nullptr, &size, plain->data(), plain->size()) <= 0)
    return std::nullopt;
  message.resize(21 + size);
  if (EVP_PKEY_encrypt(context.get(), message.data() + 21, &size, plain->data(), plain->size()) <=
      0)
    return std::nullopt;
  message.resize(21 + size);
  return base64Text(message);
}

void DevLocalSecurity::setCredential(const std::string& id, const std::string& username,
                                     const std::string& passwordBase64Cms) {
  std::lock_guard lock(mutex_);
  credentials_[upperCaseId(id)] = {{"UserName", username},
                                   {"PasswordBase64Cms", passwordBase64Cms}};
}

// Hands out a copy, so the caller holds nothing that a later setCredential could change under it.
std::optional<nlohmann::json> DevLocalSecurity::credential(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto found = credentials_.find(upperCaseId(id));
  if (found == credentials_.end()) return std::nullopt;
  return found->second;
}

void DevLocalSecurity::setPassword(const std::string& id, const std::string& encryptedBase64) {
  std::lock_guard lock(mutex_);
  passwords_[upperCaseId(id)] = encryptedBase64;
}

std::optional<std::string> DevLocalSecurity::password(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto found = passwords_.find(upperCaseId(id));
  if (found == passwords_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> DevLocalSecurity::addPasswordChange(const std::string& body) {
  // With exceptions off, broken JSON gives a discarded value, which is no object and fails the
  // next check.
  auto request = nlohmann::json::parse(body, nullptr, false);
  if (!request.is_object() || !request.contains("EncryptedPasswordBase64") ||
      !request["EncryptedPasswordBase64"].is_string())
    return std::nullopt;
  // A password that does not decrypt is still recorded, with empty text, and still gets a change
  // id. Decryption happens before the lock is taken.
  PasswordChange change{request, decrypt(request["EncryptedPasswordBase64"]).value_or(""),
                        newPasswordChangeId()};
  std::lock_guard lock(mutex_);
  passwordChanges_.push_back(change);
  return change.changeId;
}

std::vector<DevLocalSecurity::PasswordChange> DevLocalSecurity::passwordChanges() const {
  std::lock_guard lock(mutex_);
  return passwordChanges_;
}

std::optional<std::string> DevLocalSecurity::decrypt(const std::string& encryptedBase64) const {
  const auto bytes = decodedBase64Text(encryptedBase64);
  // One length byte, the thumbprint, then the ciphertext.
  if (!bytes || bytes->size() < 22 || (*bytes)[0] != 20) return std::nullopt;
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(serverKey_.c_str(), "r"), &std::fclose);
  if (!file) return std::nullopt;
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
      PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> context(
      EVP_PKEY_CTX_new(key.get(), nullptr), &EVP_PKEY_CTX_free);
  if (!context || EVP_PKEY_decrypt_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), EVP_sha1()) <= 0)
    return std::nullopt;
  const auto* cipher = bytes->data() + 21;
  const auto cipherSize = bytes->size() - 21;
  std::size_t size = 0;
  // Without a buffer the call gives an upper bound for the size; the second call sets the true
  // length, to which the buffer is then shrunk.
  if (EVP_PKEY_decrypt(context.get(), nullptr, &size, cipher, cipherSize) <= 0) return std::nullopt;
  std::vector<unsigned char> plain(size);
  if (EVP_PKEY_decrypt(context.get(), plain.data(), &size, cipher, cipherSize) <= 0)
    return std::nullopt;
  plain.resize(size);
  return utf8FromUtf16(plain);
}

}  // namespace devserver
