#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <system_error>

#include "platform/io/UniqueFd.h"
#include "platform/process/UserCredentials.h"

namespace platform {

// File operations made with the rights of another user, for a root daemon that acts on a path a
// caller named: the kernel checks the user's own ids and groups for every folder on the path, so
// the daemon writes only where the user could write. Each runs in a short-lived child that has
// taken the user's ids and groups, or in this process when it already runs as that user; a
// process that may not take them gets EPERM. Only `uid`, `gid` and `groups` of the user count.

// Whether something (a link included, never followed) is at the path.
std::expected<bool, std::error_code> existsAsUser(const UserCredentials& user,
                                                  const std::filesystem::path& path);

// Creates a new file for writing: never an existing one, never through a link at the last
// component (EEXIST), with the mode given (after the umask), owned by the user.
std::expected<UniqueFd, std::error_code> createNewFileAsUser(const UserCredentials& user,
                                                             const std::filesystem::path& path,
                                                             mode_t mode);

// Removes the file at the path when it still is the file the descriptor has open; what else
// is there by then stays.
std::expected<void, std::error_code> removeFileAsUser(const UserCredentials& user,
                                                      const std::filesystem::path& path,
                                                      int openFile);

}  // namespace platform
