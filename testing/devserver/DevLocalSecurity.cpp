#include "testing/devserver/DevLocalSecurity.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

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

std::string newPasswordChangeId() {
  std::ifstream in("/proc/sys/kernel/random/uuid");
  std::string text;
  std::getline(in, text);
  return upperCaseId(text);
}

std::optional<std::vector<unsigned char>> decodedBase64Text(const std::string& text) {
  std::vector<unsigned char> bytes(text.size());
  const int length =
      EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  if (length < 0) return std::nullopt;
  std::size_t padding = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++padding;
  bytes.resize(static_cast<std::size_t>(length) - std::min<std::size_t>(padding, length));
  return bytes;
}

// UTF-16LE of the basic plane to UTF-8; enough for the passwords the agent makes.
std::string utf8FromUtf16(const std::vector<unsigned char>& bytes) {
  std::string text;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const unsigned code = bytes[i] | (bytes[i + 1] << 8);
    if (code < 0x80) {
      text += static_cast<char>(code);
    } else if (code < 0x800) {
      text += static_cast<char>(0xC0 | (code >> 6));
      text += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      text += static_cast<char>(0xE0 | (code >> 12));
      text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return text;
}

}  // namespace

void DevLocalSecurity::setCredential(const std::string& id, const std::string& username,
                                     const std::string& passwordBase64Cms) {
  std::lock_guard lock(mutex_);
  credentials_[upperCaseId(id)] = {{"UserName", username},
                                   {"PasswordBase64Cms", passwordBase64Cms}};
}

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
  auto request = nlohmann::json::parse(body, nullptr, false);
  if (!request.is_object() || !request.contains("EncryptedPasswordBase64") ||
      !request["EncryptedPasswordBase64"].is_string())
    return std::nullopt;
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
  if (EVP_PKEY_decrypt(context.get(), nullptr, &size, cipher, cipherSize) <= 0) return std::nullopt;
  std::vector<unsigned char> plain(size);
  if (EVP_PKEY_decrypt(context.get(), plain.data(), &size, cipher, cipherSize) <= 0)
    return std::nullopt;
  plain.resize(size);
  return utf8FromUtf16(plain);
}

}  // namespace devserver
