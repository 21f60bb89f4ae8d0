/*
 * Brings a client item database file to the current table layout by running a fixed list of
 * migrations, each in its own write transaction that also checks and writes the file's record of
 * what was applied. The first migration works from a list of definitions: a table already there is
 * rebuilt under a temporary name and swapped in, a missing one is created. The other two add a
 * single table each. The first error ends the run.
 */
#include "zvcored/clientitems/ClientItemSchema.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace zv::ClientItemSchema {
namespace {

struct Index {
  std::string_view name;
  std::string_view columns;  // the parenthesised column list after the table's name
};

struct Table {
  std::string_view name;
  std::string_view columns;  // the parenthesised column definitions
  std::vector<Index> indexes;
};

// The column order must match the legacy files, because a rebuild copies by position. The NOCASE
// key makes ids that differ only in case one row: 'AB' and 'ab' in a legacy table would collide
// and fail the copy.
const std::array<Table, 4>& legacyTables() {
  static const std::array<Table, 4> tables{{
      {"ClientItem",
       "(Guid TEXT PRIMARY KEY NOT NULL COLLATE NOCASE, ClientGuid TEXT COLLATE NOCASE, "
       "TypeGuid TEXT COLLATE NOCASE, SubTypeGuid TEXT COLLATE NOCASE, ServerHash TEXT, "
       "ClientHash TEXT, Xml TEXT, LastModified INTEGER NOT NULL, "
       "Enabled BOOLEAN NOT NULL DEFAULT 0)",
       {{"IDX_ClientItem_Guid", "(Guid COLLATE NOCASE)"},
        {"IDX_ClientItem_Type", "(TypeGuid, SubTypeGuid, Guid COLLATE NOCASE)"}}},
      {"ClientItemPassword",
       "(Guid TEXT PRIMARY KEY NOT NULL COLLATE NOCASE, PasswordHash TEXT, Password TEXT, "
       "LastModified INTEGER NOT NULL)",
       {{"IDX_ClientItemPassword_Guid", "(Guid COLLATE NOCASE)"}}},
      {"ClientItemRequest",
       "(Guid TEXT PRIMARY KEY NOT NULL COLLATE NOCASE, LastRequested INTEGER NOT NULL)",
       {{"IDX_ClientItemRequest_Guid", "(Guid COLLATE NOCASE)"}}},
      {"ClientItemUnknown",
       "(Guid TEXT PRIMARY KEY NOT NULL COLLATE NOCASE, LastRequested INTEGER NOT NULL)",
       {{"IDX_ClientItemUnknown_Guid", "(Guid COLLATE NOCASE)"}}},
  }};
  return tables;
}

// Where the file records the migrations applied to it.
constexpr std::string_view kMigrationTable =
    "CREATE TABLE IF NOT EXISTS ClientItemMigration (Identifier TEXT PRIMARY KEY NOT NULL)";

// True when the query yields a row. A prepare or step error is passed on, so a caller cannot
// mistake it for absence.
std::expected<bool, DatabaseError> exists(SqliteDatabase& database, std::string_view sql,
                                          std::initializer_list<SqliteValue> values) {
  auto statement = database.prepare(sql, values);
  if (!statement) return std::unexpected(statement.error());
  return statement->step();
}

std::expected<bool, DatabaseError> tableExists(SqliteDatabase& database, std::string_view table) {
  return exists(database, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?",
                {std::string(table)});
}

// Only an index of exactly this name on exactly this table counts.
std::expected<bool, DatabaseError> indexExists(SqliteDatabase& database, std::string_view table,
                                               std::string_view index) {
  return exists(database,
                "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ? AND tbl_name = ?",
                {std::string(index), std::string(table)});
}

// SQL parameters cannot stand for identifiers, so the text is joined from this file's constants. A
// table already there is an error.
std::expected<void, DatabaseError> createTable(SqliteDatabase& database, std::string_view name,
                                               std::string_view columns) {
  return database.run("CREATE TABLE " + std::string(name) + " " + std::string(columns));
}

std::expected<void, DatabaseError> createIndex(SqliteDatabase& database, std::string_view table,
                                               const Index& index) {
  return database.run("CREATE INDEX " + std::string(index.name) + " ON " + std::string(table) +
                      std::string(index.columns));
}

std::expected<void, DatabaseError> createFresh(SqliteDatabase& database, const Table& table) {
  if (auto created = createTable(database, table.name, table.columns); !created) return created;
  for (const auto& index : table.indexes) {
    auto present = indexExists(database, table.name, index.name);
    if (!present) return std::unexpected(present.error());
    if (*present) continue;
    if (auto made = createIndex(database, table.name, index); !made) return made;
  }
  return {};
}

// The legacy rows are copied by position into a table of the current layout, which then takes
// the old table's name and its indexes.
std::expected<void, DatabaseError> rebuild(SqliteDatabase& database, const Table& table) {
  const std::string name(table.name);
  const std::string newName = name + "_New";
  if (auto created = createTable(database, newName, table.columns); !created) return created;
  // Index names are unique within a SQLite database, so the old indexes must go before the new
  // table's can be created.
  for (const auto& index : table.indexes) {
    auto present = indexExists(database, table.name, index.name);
    if (!present) return std::unexpected(present.error());
    if (!*present) continue;
    if (auto dropped = database.run("DROP INDEX " + std::string(index.name)); !dropped)
      return dropped;
  }
  for (const auto& index : table.indexes)
    if (auto made = createIndex(database, newName, index); !made) return made;
  // A legacy table with another number of columns makes this fail, and the surrounding transaction
  // then undoes the steps above.
  if (auto copied = database.run("INSERT INTO " + newName + " SELECT * FROM " + name); !copied)
    return copied;
  if (auto dropped = database.run("DROP TABLE " + name); !dropped) return dropped;
  // The name is free only after the drop; SQLite keeps the indexes attached to the renamed table.
  return database.run("ALTER TABLE " + newName + " RENAME TO " + name);
}

// Decides table by table: a new file gets all four created, and a file holding only some gets
// those rebuilt and the rest added.
std::expected<void, DatabaseError> upgradeLegacySchema(SqliteDatabase& database) {
  for (const auto& table : legacyTables()) {
    auto present = tableExists(database, table.name);
    if (!present) return std::unexpected(present.error());
    auto done = *present ? rebuild(database, table) : createFresh(database, table);
    if (!done) return done;
  }
  return {};
}

// Creation is unconditional, because the migration record keeps it from running twice. The key
// allows one row per policy id.
std::expected<void, DatabaseError> createClientItemJitAdminRequest(SqliteDatabase& database) {
  return createTable(database, "ClientItemJitAdminRequest",
                     "(PolicyId TEXT PRIMARY KEY NOT NULL COLLATE NOCASE, "
                     "ActionId TEXT NOT NULL COLLATE NOCASE)");
}

// A server's new version of a stored item that names items not stored yet waits here, beside
// the version in force, until they are: the enforcement framework never reads this table.
std::expected<void, DatabaseError> createClientItemHeldVersion(SqliteDatabase& database) {
  // The columns repeat ClientItem's in name, type and order; the key allows one held version per
  // item.
  return createTable(database, "ClientItemHeldVersion",
                     "(Guid TEXT PRIMARY KEY NOT NULL COLLATE NOCASE, ClientGuid TEXT COLLATE "
                     "NOCASE, TypeGuid TEXT COLLATE NOCASE, SubTypeGuid TEXT COLLATE NOCASE, "
                     "ServerHash TEXT, ClientHash TEXT, Xml TEXT, LastModified INTEGER NOT NULL, "
                     "Enabled BOOLEAN NOT NULL DEFAULT 0)");
}

struct Migration {
  std::string_view identifier;
  std::expected<void, DatabaseError> (*apply)(SqliteDatabase&);
};

// Array order is run order. A layout change needs a new entry, since files that already recorded
// an entry skip it. Renaming either create entry would run it again and fail on the existing
// table.
constexpr std::array<Migration, 3> kMigrations{{
    {"UpgradeLegacySchema", upgradeLegacySchema},
    {"CreateClientItemJITAdminRequest", createClientItemJitAdminRequest},
    {"CreateClientItemHeldVersion", createClientItemHeldVersion},
}};

std::expected<void, DatabaseError> applyOnce(SqliteDatabase& database, const Migration& migration) {
  return database.writeTransaction([&]() -> std::expected<void, DatabaseError> {
    // Comes first because the lookup below cannot be prepared against a missing table.
    if (auto made = database.run(kMigrationTable); !made) return made;
    auto applied = exists(database, "SELECT 1 FROM ClientItemMigration WHERE Identifier = ?",
                          {std::string(migration.identifier)});
    if (!applied) return std::unexpected(applied.error());
    if (*applied) return {};
    if (auto done = migration.apply(database); !done) return done;
    return database.run("INSERT INTO ClientItemMigration (Identifier) VALUES (?)",
                        {std::string(migration.identifier)});
  });
}

}  // namespace

// Can be repeated on a partly migrated file: if the second migration fails, the first stays
// committed, and the next call skips it and tries the second again.
std::expected<void, DatabaseError> migrate(SqliteDatabase& database) {
  for (const auto& migration : kMigrations)
    if (auto applied = applyOnce(database, migration); !applied) return applied;
  return {};
}

}  // namespace zv::ClientItemSchema
