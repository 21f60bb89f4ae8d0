#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "base/config/database/DatabaseError.h"
#include "base/config/database/SqliteDatabase.h"

namespace zv {

// One step of a database's schema, known by its identifier once applied.
struct SqliteMigration {
  std::string_view identifier;
  std::expected<void, DatabaseError> (*apply)(SqliteDatabase&);
};

// Applies, in order, the migrations that the bookkeeping table (made when missing) does not
// list yet, each in its own write transaction together with its record: a migration runs once
// per file, and one that fails leaves nothing of itself and stops the rest.
std::expected<void, DatabaseError> applyMigrations(SqliteDatabase& database,
                                                   std::string_view bookkeepingTable,
                                                   std::span<const SqliteMigration> migrations);

}  // namespace zv
