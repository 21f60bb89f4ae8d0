#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>

#include "base/config/database/DatabaseError.h"

// The files and folders of the agent's own databases: files only root can read, in folders that
// only root can change.
namespace zv::DatabaseFile {

// Creates the database file when it is missing, 0600 from its first byte, so no other user ever
// opens it; never through a link at its name. An existing file is left as it is.
std::expected<void, DatabaseError> createIfMissing(const std::filesystem::path& file);

// Gives an existing database file mode 0600 and, when the process runs as root, owner and group
// root, also one the process may not open. A link at its name is refused.
std::expected<void, DatabaseError> restrictToRoot(const std::filesystem::path& file);

// Creates the folder with any missing parents (0755), then gives the folder itself the mode and,
// when the process runs as root, owner and group root. A link at the folder's name is refused.
std::expected<void, DatabaseError> prepareFolder(const std::filesystem::path& folder,
                                                 mode_t mode = 0755);

}  // namespace zv::DatabaseFile
