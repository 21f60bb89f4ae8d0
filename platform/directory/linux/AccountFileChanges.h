#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/directory/AccountChanges.h"
#include "platform/directory/linux/AccountTool.h"

namespace platform {

// The account changes of the local account files below a prefix ("/" on a real machine, a
// fixture folder in tests), made by the shadow suite's tools at their fixed paths: useradd,
// usermod, userdel and groupadd with "--prefix", chpasswd with "--root". Each name follows "--"
// (or is an option's own argument), each tool has a time limit, and only exit status 0 is
// success. Passwords go to chpasswd's standard input as "name:password" and are hashed there
// with the prefix's ENCRYPT_METHOD (login.defs; yescrypt when it names none), so no PAM runs.
// A stored password taken off is put back as the hash it was read, through chpasswd's standard
// input as well ("-e"). The hidden flag and the picture live in the display managers'
// AccountsService file of the user under the prefix.
class AccountFileChanges final : public AccountChanges {
 public:
  using ToolRun = AccountToolRun;

  explicit AccountFileChanges(std::filesystem::path prefix,
                              std::chrono::milliseconds toolTimeLimit = std::chrono::seconds(60),
                              ToolRun run = &runCommand);

  std::expected<void, DirectoryError> createUser(
      std::string_view name, const std::optional<std::string>& homeDirectory) override;
  std::expected<void, DirectoryError> createSystemUser(std::string_view name, std::int64_t userId,
                                                       std::string_view homeDirectory,
                                                       std::string_view shell) override;
  std::expected<void, DirectoryError> removeUser(std::string_view name) override;
  std::expected<void, DirectoryError> setPassword(std::string_view name,
                                                  std::string_view password) override;
  // libcrypt refuses a passphrase of CRYPT_MAX_PASSPHRASE_SIZE (512) bytes or more, and chpasswd
  // with it; PAM's own limit lies above.
  std::size_t maximumPasswordLength() const override;
  // From the prefix's shadow file; put back with "chpasswd -e".
  std::expected<std::optional<std::string>, DirectoryError> passwordHash(
      std::string_view name) override;
  // libcrypt's own check: a hash is what it makes of some password with the hash as setting.
  bool acceptsPasswordHash(std::string_view hash) const override;
  std::expected<void, DirectoryError> setPasswordHash(std::string_view name,
                                                      std::string_view hash) override;
  bool checkPassword(std::string_view name, std::string_view password, bool administrator) override;
  std::expected<void, DirectoryError> setDisabled(std::string_view name, bool disabled) override;
  std::expected<void, DirectoryError> setFullName(std::string_view name,
                                                  std::string_view fullName) override;
  std::expected<void, DirectoryError> setUserId(std::string_view name,
                                                std::int64_t userId) override;
  std::expected<void, DirectoryError> setHidden(std::string_view name) override;
  std::expected<void, DirectoryError> removePicture(std::string_view name) override;
  std::expected<void, DirectoryError> createGroup(std::string_view name,
                                                  std::int64_t groupId) override;
  std::expected<std::optional<std::int64_t>, DirectoryError> lowestFreeGroupId(
      std::int64_t from, std::int64_t to) override;

  // The hash method chpasswd is given: ENCRYPT_METHOD of the prefix's login.defs when it names
  // one chpasswd knows (never NONE), else YESCRYPT.
  std::string encryptMethod() const;

 private:
  // Runs a tool of the suite under the prefix: `tool` is its path, `prefixOption` the option
  // that points it at the prefix.
  std::expected<void, DirectoryError> runTool(const std::string& tool, const char* prefixOption,
                                              std::vector<std::string> arguments,
                                              std::string standardInput = {});
  // Rewrites the user's AccountsService file with `change` applied to its lines.
  std::expected<void, DirectoryError> changeAccountsServiceFile(
      std::string_view name, const std::function<void(std::vector<std::string>&)>& change);

  std::filesystem::path prefix_;
  std::chrono::milliseconds toolTimeLimit_;
  ToolRun run_;
};

}  // namespace platform
