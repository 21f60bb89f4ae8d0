#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace devserver {

// What the server holds for the local security daemon: the credentials it serves on
// "credentials/<ID>" (the password already encrypted for the agent certificate) and the
// password changes posted to "lss/v1/passwordchanges", each answered with a new change id, and
// the passwords of provisioned users it serves on "lss/v1/passwords/<ID>".
// For tests it decrypts each posted password with its own key.
class DevLocalSecurity {
 public:
  struct PasswordChange {
    nlohmann::json request;
    // The posted password as text (UTF-8), empty when it could not be decrypted.
    std::string password;
    std::string changeId;
  };

  explicit DevLocalSecurity(std::filesystem::path serverKey) : serverKey_(std::move(serverKey)) {}

  // Served as {"UserName": …, "PasswordBase64Cms": …} under the id (any case).
  void setCredential(const std::string& id, const std::string& username,
                     const std::string& passwordBase64Cms);
  // The password as the agent is sent it: its UTF-16LE text encrypted for the certificate (PEM)
  // as the agent's own encryptor does, so that only the agent's key opens it; nothing when the
  // certificate cannot be read.
  static std::optional<std::string> encryptFor(const std::filesystem::path& certificate,
                                               const std::string& password);
  std::optional<nlohmann::json> credential(const std::string& id) const;
  // The password of a provisioned user item, served on "lss/v1/passwords/<ID>" (any case) as a
  // JSON string: the text encrypted for the agent certificate, as the test made it.
  void setPassword(const std::string& id, const std::string& encryptedBase64);
  std::optional<std::string> password(const std::string& id) const;
  // Records the request and answers its change id; nothing for a body that is no request.
  std::optional<std::string> addPasswordChange(const std::string& body);
  std::vector<PasswordChange> passwordChanges() const;

  // The text of an encrypted string made for the server's certificate (UTF-16LE inside).
  std::optional<std::string> decrypt(const std::string& encryptedBase64) const;

 private:
  std::filesystem::path serverKey_;
  mutable std::mutex mutex_;
  std::map<std::string, nlohmann::json> credentials_;  // upper-case ids
  std::map<std::string, std::string> passwords_;       // upper-case ids
  std::vector<PasswordChange> passwordChanges_;
};

}  // namespace devserver
