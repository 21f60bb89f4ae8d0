#pragma once

#include <expected>

#include "base/config/database/DatabaseError.h"
#include "base/config/database/SqliteDatabase.h"

namespace zv::fileinventory::FileHashSchema {

// Applies "FileHashDatabaseV1" (folders, files, hashes), "FileHashDatabaseV2" (rights) and
// "FileHashDatabaseV3" (indexes on folder paths and digests, which a scan looks up for every
// file), each once per file and in that order.
std::expected<void, DatabaseError> migrate(SqliteDatabase& database);

}  // namespace zv::fileinventory::FileHashSchema
