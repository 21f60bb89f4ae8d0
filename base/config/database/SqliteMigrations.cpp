/*
 * Brings a database's schema up to date by walking the migrations in order and recording each
 * one's identifier in a table of the same database.
 */
#include "base/config/database/SqliteMigrations.h"

#include <string>

namespace zv {

std::expected<void, DatabaseError> applyMigrations(SqliteDatabase& database,
                                                   std::string_view bookkeepingTable,
                                                   std::span<const SqliteMigration> migrations) {
  // The table's name is the program's own constant, never outside text.
  const std::string table = "\"" + std::string(bookkeepingTable) + "\"";
  for (const auto& migration : migrations) {
    // The lookup is made inside the immediate transaction: a second process starting at the same
    // time waits for the lock, then finds the record and skips the migration.
    auto applied = database.writeTransaction([&]() -> std::expected<void, DatabaseError> {
      if (auto made = database.run("CREATE TABLE IF NOT EXISTS " + table +
                                   " (identifier TEXT NOT NULL PRIMARY KEY)");
          !made)
        return made;
      auto found = database.integerValue("SELECT 1 FROM " + table + " WHERE identifier = ?",
                                         {std::string(migration.identifier)});
      if (!found) return std::unexpected(found.error());
      if (*found) return {};
      // This runs with a transaction already open, so a migration must not run BEGIN itself, which
      // SQLite refuses inside another.
      if (auto done = migration.apply(database); !done) return done;
      return database.run("INSERT INTO " + table + " (identifier) VALUES (?)",
                          {std::string(migration.identifier)});
    });
    // Earlier migrations stay committed: if the third fails, the first two are kept and the next
    // call resumes at the third.
    if (!applied) return applied;
  }
  return {};
}

}  // namespace zv
