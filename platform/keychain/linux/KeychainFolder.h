#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/files/HeldFolder.h"
#include "platform/keychain/KeychainError.h"

namespace platform {

struct KeychainOwner {
  uid_t uid;
  gid_t gid;
};

// Where a keychain folder lies: a trusted anchor (the system key store folder, or a home folder
// from the account database) and the folders below it, which are walked without following
// links so that a link planted in a user's folder never leads a root process elsewhere.
struct KeychainLocation {
  std::filesystem::path anchor;
  std::vector<std::string> components;
  KeychainOwner owner;
  // Whether a missing anchor may be made (the system key store folder may; a home may not).
  bool createAnchor = false;

  std::filesystem::path path() const;
};

// An open keychain folder. Files are read only when regular and no larger than a cap, without
// following links; files are written 0600, given to the keychain's owner, synced and moved
// into place without ever replacing an existing file. A writer killed on the way leaves its
// temporary file, named after its pid as every atomic write's is.
class KeychainFolder {
 public:
  static constexpr std::size_t kMaxItemBytes = 64 * 1024;

  // Nothing when the folder (or a folder above it) does not exist and `create` is false.
  // Folders made on the way are 0700 and belong to the location's owner.
  static std::expected<std::optional<KeychainFolder>, KeychainError> open(
      const KeychainLocation& location, bool create);

  std::expected<std::vector<std::string>, KeychainError> entryNames() const;
  std::expected<std::string, KeychainError> readFile(const std::string& name) const;
  // DuplicateItem when a file of that name exists.
  std::expected<void, KeychainError> createFile(const std::string& name, std::string_view contents,
                                                const KeychainOwner& owner) const;
  std::expected<void, KeychainError> removeFile(const std::string& name) const;

  // Removes the temporary files of killed writers from a keychain folder: those of writers
  // that no longer run, and those an earlier version named without their writer (".tmp-" and
  // 16 hexadecimal digits), which only a folder's sole writer may remove. How many went.
  static std::expected<std::size_t, std::error_code> removeAbandonedTemporaryFiles(
      const std::filesystem::path& folder);

 private:
  explicit KeychainFolder(HeldFolder folder) : folder_(std::move(folder)) {}

  HeldFolder folder_;
};

}  // namespace platform
