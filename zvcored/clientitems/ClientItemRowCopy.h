#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>

#include "base/config/database/DatabaseError.h"

// What can still be read of a damaged client item database, carried into a new one: the
// registration's shared secret and the client passwords live there, and no synchronisation
// brings them back.
namespace zv::ClientItemRowCopy {

struct Copied {
  std::size_t clientItems = 0;
  std::size_t clientPasswords = 0;
  // Items asked for and not yet received, requests and the just-in-time request.
  std::size_t otherRows = 0;
};

// Copies into the database `to` (made with its tables) every row of the database file `from`
// that can still be read and is well-formed, in one transaction. Rows are read in storage
// order; a damaged page stops only the rows on it. Client items come over without their client
// hash, so that synchronisation takes none of them for the server's copy until the server has
// confirmed it. A `from` that is no database at all gives nothing; an error only when `to`
// cannot be written.
std::expected<Copied, DatabaseError> copyReadableRows(const std::filesystem::path& from,
                                                      const std::filesystem::path& to,
                                                      std::chrono::milliseconds busyTimeout);

}  // namespace zv::ClientItemRowCopy
