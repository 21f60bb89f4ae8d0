#pragma once

#include "platform/keychain/Keychain.h"
#include "platform/keychain/linux/KeychainFolder.h"
#include "platform/log/Logger.h"

namespace platform {

// A keychain kept as one folder of item files (KeychainItemFile). The folder is made, 0700 and
// owned by the keychain's user, when the first item is added. A file that is no item (not a
// regular file, a link, bytes that do not decode) is passed over with an error line, so one bad
// file never hides the others; a file that cannot be read at all (an input/output error, no
// permission) fails the whole listing, since passing over it would make its item look absent.
class FolderKeychain : public Keychain {
 public:
  explicit FolderKeychain(KeychainLocation location);

  const std::filesystem::path& path() const override { return path_; }
  std::expected<std::vector<KeychainCertificate>, KeychainError> certificates() const override;
  std::expected<std::vector<KeychainIdentity>, KeychainError> identities() const override;
  std::expected<void, KeychainError> addCertificate(const KeychainCertificate& item) override;
  std::expected<void, KeychainError> addIdentity(const KeychainIdentity& item) override;
  std::expected<void, KeychainError> deleteCertificate(std::span<const std::uint8_t> der) override;
  std::expected<void, KeychainError> deleteIdentity(
      std::span<const std::uint8_t> certificateDer) override;

 private:
  struct StoredItem {
    std::string fileName;
    bool isIdentity;
    KeychainIdentity contents;  // without a key for a certificate held alone
  };

  // Every readable item, in file-name order; nothing when the folder does not exist yet.
  std::expected<std::vector<StoredItem>, KeychainError> storedItems() const;
  std::expected<void, KeychainError> addItem(bool isIdentity,
                                             std::span<const std::uint8_t> certificateDer,
                                             const std::expected<std::string, KeychainError>& file);
  std::expected<void, KeychainError> deleteItems(bool identities,
                                                 std::span<const std::uint8_t> certificateDer);

  KeychainLocation location_;
  std::filesystem::path path_;
  Logger logger_{"com.velmora.zv.common", "keychain"};
};

}  // namespace platform
