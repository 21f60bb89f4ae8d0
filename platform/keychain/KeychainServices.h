#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/keychain/Keychain.h"

namespace platform {

// Which default keychain a process means.
enum class PreferenceDomain { User, System, Common, Dynamic };

// The process-wide view of the key store: opening keychains, the default keychain of each
// preference domain, and the keychains searched when a caller names none.
class KeychainServices {
 public:
  virtual ~KeychainServices() = default;

  // The services of this process (the Linux backend for the process's own user).
  static std::shared_ptr<KeychainServices> shared();
  // Tests put services for a stand-in user in place; nullptr restores the process's own.
  static void setShared(std::shared_ptr<KeychainServices> services);

  // The keychain kept in that folder. The folder need not exist until something is added.
  virtual std::expected<std::shared_ptr<Keychain>, KeychainError> open(
      const std::filesystem::path& folder) = 0;

  // The login keychain of the user whose home folder this is (taken from the account
  // database). The folders below the home are walked without following links, and its files
  // are read only when regular and small, so a root process never strays through a user's
  // links.
  virtual std::expected<std::shared_ptr<Keychain>, KeychainError> loginKeychain(
      const std::filesystem::path& home) = 0;

  // The domain whose default keychain leads the search list; it holds for every thread.
  virtual std::expected<void, KeychainError> setPreferenceDomain(PreferenceDomain domain) = 0;
  virtual PreferenceDomain preferenceDomain() const = 0;

  virtual std::expected<std::shared_ptr<Keychain>, KeychainError> defaultKeychain(
      PreferenceDomain domain) = 0;

  // The default keychain of the current domain, then the System keychain, each once.
  virtual std::expected<std::vector<std::shared_ptr<Keychain>>, KeychainError> searchList() = 0;
};

}  // namespace platform
