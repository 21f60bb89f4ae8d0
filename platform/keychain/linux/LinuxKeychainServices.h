#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/keychain/KeychainServices.h"
#include "platform/keychain/linux/KeychainFolder.h"

namespace platform {

// The account whose keychains a process sees.
struct KeychainUser {
  uid_t uid;
  gid_t gid;
  std::filesystem::path home;
};

// Keychains as folders. The System keychain is the folder "System" in the key store folder
// under the system root, owned by root. A user's login keychain is the folder
// "~/.local/share/velmora/keychains/login" in that user's home, owned by the user. Root's
// own default (user-domain) keychain is the System keychain, as it is for system daemons.
//
// Preference domains: User is the process user's login keychain, System and Common the System
// keychain; Dynamic has no default keychain.
class LinuxKeychainServices : public KeychainServices {
 public:
  explicit LinuxKeychainServices(KeychainUser user);

  // The process's effective user from the account database; nothing when it has no entry.
  static std::optional<KeychainUser> processUser();
  static std::filesystem::path systemKeychainPath();
  static std::filesystem::path loginKeychainPath(const std::filesystem::path& home);

  std::expected<std::shared_ptr<Keychain>, KeychainError> open(
      const std::filesystem::path& folder) override;
  std::expected<std::shared_ptr<Keychain>, KeychainError> loginKeychain(
      const std::filesystem::path& home) override;
  std::expected<void, KeychainError> setPreferenceDomain(PreferenceDomain domain) override;
  PreferenceDomain preferenceDomain() const override;
  std::expected<std::shared_ptr<Keychain>, KeychainError> defaultKeychain(
      PreferenceDomain domain) override;
  std::expected<std::vector<std::shared_ptr<Keychain>>, KeychainError> searchList() override;

 private:
  std::shared_ptr<Keychain> systemKeychain() const;
  std::shared_ptr<Keychain> loginKeychain() const;

  KeychainUser user_;
  mutable std::mutex mutex_;
  PreferenceDomain domain_ = PreferenceDomain::User;
};

}  // namespace platform
