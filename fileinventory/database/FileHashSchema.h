#pragma once

#include <expected>

#include "base/config/database/DatabaseError.h"
#include "base/config/database/SqliteDatabase.h"

namespace zv::fileinventory::FileHashSchema {

// Applies "FileHashDatabaseV1" (folders, files, hashes), "FileHashDatabaseV2" (rights),
// "FileHashDatabaseV3" (an index on folder paths) and "FileHashDatabaseV4" (an index on each
// folder's file names), each once per file and in that order: a scan looks up every file it meets
// by its folder's path and its name.
std::expected<void, DatabaseError> migrate(SqliteDatabase& database);

}  // namespace zv::fileinventory::FileHashSchema
