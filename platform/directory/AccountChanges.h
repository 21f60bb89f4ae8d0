#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/directory/Directory.h"

namespace platform {

// Changes to the machine's local users and groups, and the one check of a password. Every name
// must pass isSafeAccountName(); another is refused as a record that does not exist. Passwords
// travel to nothing but the password tool's standard input and are never part of an error.
class AccountChanges {
 public:
  virtual ~AccountChanges() = default;

  // A user with a home folder of its own, locked until a password is set (a lock is not a
  // disable: the account does not expire).
  virtual std::expected<void, DirectoryError> createUser(
      std::string_view name, const std::optional<std::string>& homeDirectory) = 0;
  // A hidden system user with that id, home and shell, no home folder made, locked.
  virtual std::expected<void, DirectoryError> createSystemUser(std::string_view name,
                                                               std::int64_t userId,
                                                               std::string_view homeDirectory,
                                                               std::string_view shell) = 0;
  virtual std::expected<void, DirectoryError> removeUser(std::string_view name) = 0;
  // A password holding a line break or a NUL is refused before anything runs.
  virtual std::expected<void, DirectoryError> setPassword(std::string_view name,
                                                          std::string_view password) = 0;
  // The longest password the machine's password stack can store and check.
  virtual std::size_t maximumPasswordLength() const = 0;
  // The user's stored password as the account files hold it, hash or lock alike, so that it can
  // be put back; nothing when the user has no such entry. An error when they cannot be read.
  virtual std::expected<std::optional<std::string>, DirectoryError> passwordHash(
      std::string_view name) = 0;
  // Whether the files take the text back as a stored password: a hash a password can be checked
  // against, or a lock ("!" or "*", alone or before such a hash). An empty field, which opens
  // the account without a password, and any other text are refused.
  virtual bool acceptsPasswordHash(std::string_view hash) const = 0;
  // Puts back a stored password that passwordHash() gave, as it was; text the files do not
  // accept (above) is refused before anything runs.
  virtual std::expected<void, DirectoryError> setPasswordHash(std::string_view name,
                                                              std::string_view hash) = 0;
  // Whether the password is the user's and the account unexpired: checked here against the
  // stored hash, in constant time; a locked or missing password never matches. With
  // `administrator` the user must also be a member of the administrators group.
  virtual bool checkPassword(std::string_view name, std::string_view password,
                             bool administrator) = 0;
  // Disabled: the account expired (day 1); enabled: it never expires.
  virtual std::expected<void, DirectoryError> setDisabled(std::string_view name, bool disabled) = 0;
  virtual std::expected<void, DirectoryError> setFullName(std::string_view name,
                                                          std::string_view fullName) = 0;
  virtual std::expected<void, DirectoryError> setUserId(std::string_view name,
                                                        std::int64_t userId) = 0;
  // Hidden from log-in screens (and its picture gone), as display managers read it.
  virtual std::expected<void, DirectoryError> setHidden(std::string_view name) = 0;
  virtual std::expected<void, DirectoryError> removePicture(std::string_view name) = 0;
  virtual std::expected<void, DirectoryError> createGroup(std::string_view name,
                                                          std::int64_t groupId) = 0;
  // The lowest group id in [from, to] that no group has, read from the group file once.
  virtual std::expected<std::optional<std::int64_t>, DirectoryError> lowestFreeGroupId(
      std::int64_t from, std::int64_t to) = 0;
};

}  // namespace platform
