#pragma once

#include <expected>

#include "base/config/database/DatabaseError.h"
#include "base/config/database/SqliteDatabase.h"

// The layout of the client item database, a file format that the enforcement framework reads
// with its own SQL: table and column order, declared types, NOCASE collations and index names
// are fixed. Files written by earlier agent versions are brought up to it in place.
namespace zv::ClientItemSchema {

// Applies, in order and each at most once per file, the migrations "UpgradeLegacySchema",
// "CreateClientItemJITAdminRequest" and "CreateClientItemHeldVersion". Each runs in one write
// transaction together with the recording of its identifier, so a failed one leaves the file as it
// was and stops the rest.
std::expected<void, DatabaseError> migrate(SqliteDatabase& database);

}  // namespace zv::ClientItemSchema
