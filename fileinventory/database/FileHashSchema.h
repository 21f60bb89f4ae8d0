#pragma once

#include <expected>

#include "base/config/database/DatabaseError.h"
#include "base/config/database/SqliteDatabase.h"

namespace zv::fileinventory::FileHashSchema {

// Applies "FileHashDatabaseV1" (folders, files, hashes), "FileHashDatabaseV2" (rights) and
// "FileHashDatabaseV3" (an index on folder paths, by which a scan looks up every file), each once
// per file and in that order.
std::expected<void, DatabaseError> migrate(SqliteDatabase& database);

}  // namespace zv::fileinventory::FileHashSchema
