/*
 * Maps a preference domain, a home folder or a plain path to a FolderKeychain, by filling in a
 * KeychainLocation with a base folder, the folder names below it and an owner. The user is set at
 * construction, while the preference domain can change later and is guarded by a mutex. searchList
 * builds on defaultKeychain, which in turn picks between the private systemKeychain and
 * loginKeychain.
 */
#include "platform/keychain/linux/LinuxKeychainServices.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/keychain/linux/FolderKeychain.h"
#include "platform/root/SystemRoot.h"

namespace platform {
namespace {

const std::vector<std::string>& loginComponents() {
  static const std::vector<std::string> components{".local", "share", "velmora", "keychains",
                                                   "login"};
  return components;
}

}  // namespace

LinuxKeychainServices::LinuxKeychainServices(KeychainUser user) : user_(std::move(user)) {}

// getpwuid_r reports an account without an entry as success with a null result, so both are
// checked. The strings it finds lie in the local buffer and must be copied into the KeychainUser
// before returning.
std::optional<KeychainUser> LinuxKeychainServices::processUser() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  // A null home becomes an empty path, which defaultKeychain answers with NoDefaultKeychain.
  return KeychainUser{found->pw_uid, found->pw_gid, found->pw_dir ? found->pw_dir : ""};
}

// Must name the same folder as systemKeychain(), because searchList compares paths to avoid
// listing that keychain twice.
std::filesystem::path LinuxKeychainServices::systemKeychainPath() {
  return SystemRoot::resolve(SystemRoot::kKeyStoreFolder) / "System";
}

std::filesystem::path LinuxKeychainServices::loginKeychainPath(const std::filesystem::path& home) {
  std::filesystem::path path = home;
  for (const auto& component : loginComponents()) path /= component;
  return path;
}

std::shared_ptr<Keychain> LinuxKeychainServices::systemKeychain() const {
  return std::make_shared<FolderKeychain>(KeychainLocation{
      SystemRoot::resolve(SystemRoot::kKeyStoreFolder), {"System"}, KeychainOwner{0, 0}, true});
}

std::shared_ptr<Keychain> LinuxKeychainServices::loginKeychain() const {
  return std::make_shared<FolderKeychain>(
      KeychainLocation{user_.home, loginComponents(), KeychainOwner{user_.uid, user_.gid}, false});
}

std::expected<std::shared_ptr<Keychain>, KeychainError> LinuxKeychainServices::open(
    const std::filesystem::path& folder) {
  std::filesystem::path absolute = std::filesystem::absolute(folder).lexically_normal();
  // A trailing slash survives normalizing as an empty file name: "/a/kc/" becomes "/a/kc" here.
  // The root folder "/" still has no name after this step and is refused below.
  if (!absolute.has_filename()) absolute = absolute.parent_path();
  if (!absolute.has_filename() || absolute.filename() == "..") {
    return std::unexpected(KeychainError{KeychainStatus::Parameter, folder.string()});
  }
  // A keychain opened by path belongs to whoever owns the folder it sits in, so that root
  // adding to a user's login keychain gives the new items to that user.
  KeychainOwner owner{::geteuid(), ::getegid()};
  struct stat parent {};
  // When the parent cannot be examined, for instance because it does not exist yet, the effective
  // ids set above stay.
  if (::stat(absolute.parent_path().c_str(), &parent) == 0) owner = {parent.st_uid, parent.st_gid};
  return std::make_shared<FolderKeychain>(
      KeychainLocation{absolute.parent_path(), {absolute.filename().string()}, owner, false});
}

std::expected<std::shared_ptr<Keychain>, KeychainError> LinuxKeychainServices::loginKeychain(
    const std::filesystem::path& home) {
  struct stat info {};
  if (home.empty() || ::stat(home.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return std::unexpected(KeychainError{KeychainStatus::NoSuchKeychain, home.string()});
  }
  // The owner comes from the home folder itself, not from user_, so root can open another user's
  // login keychain.
  return std::make_shared<FolderKeychain>(
      KeychainLocation{home, loginComponents(), KeychainOwner{info.st_uid, info.st_gid}, false});
}

std::expected<void, KeychainError> LinuxKeychainServices::setPreferenceDomain(
    PreferenceDomain domain) {
  std::lock_guard lock(mutex_);
  domain_ = domain;
  return {};
}

PreferenceDomain LinuxKeychainServices::preferenceDomain() const {
  std::lock_guard lock(mutex_);
  return domain_;
}

std::expected<std::shared_ptr<Keychain>, KeychainError> LinuxKeychainServices::defaultKeychain(
    PreferenceDomain domain) {
  switch (domain) {
    case PreferenceDomain::User:
      // Tested before the home, so root gets the System keychain even with an empty home.
      if (user_.uid == 0) return systemKeychain();
      if (user_.home.empty()) {
        return std::unexpected(
            KeychainError{KeychainStatus::NoDefaultKeychain, "the user has no home folder"});
      }
      return loginKeychain();
    case PreferenceDomain::System:
    case PreferenceDomain::Common:
      return systemKeychain();
    case PreferenceDomain::Dynamic:
      break;
  }
  return std::unexpected(KeychainError{KeychainStatus::NoDefaultKeychain, "dynamic domain"});
}

std::expected<std::vector<std::shared_ptr<Keychain>>, KeychainError>
LinuxKeychainServices::searchList() {
  std::vector<std::shared_ptr<Keychain>> list;
  // A missing default keychain is no error here; the list then holds just the System keychain.
  if (auto current = defaultKeychain(preferenceDomain())) list.push_back(*current);
  // The empty test must come first, as front() needs an element.
  if (list.empty() || list.front()->path() != systemKeychainPath()) {
    list.push_back(systemKeychain());
  }
  return list;
}

}  // namespace platform
