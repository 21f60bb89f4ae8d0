#include "fileinventory/database/FileHashSchema.h"

#include <array>
#include <initializer_list>
#include <string_view>

#include "base/config/database/SqliteMigrations.h"

namespace zv::fileinventory::FileHashSchema {
namespace {

constexpr std::string_view kMigrationsTable = "fileHashDatabaseMigrations";

std::expected<void, DatabaseError> runAll(SqliteDatabase& database,
                                          std::initializer_list<std::string_view> statements) {
  for (const auto sql : statements)
    if (auto done = database.run(sql); !done) return done;
  return {};
}

std::expected<void, DatabaseError> createFilesAndHashes(SqliteDatabase& database) {
  return runAll(
      database,
      {R"(CREATE TABLE "fileDirectory" ("id" INTEGER PRIMARY KEY AUTOINCREMENT, )"
       R"("path" TEXT NOT NULL, "lastModified" DATETIME NOT NULL))",
       R"(CREATE TABLE "fileItem" ("id" INTEGER PRIMARY KEY AUTOINCREMENT, "name" TEXT NOT NULL, )"
       R"("discoveryDate" DATETIME NOT NULL, "lastModifiedDate" DATETIME NOT NULL, )"
       R"("fileDirectoryId" INTEGER NOT NULL REFERENCES "fileDirectory"("id") ON DELETE CASCADE))",
       R"(CREATE INDEX "fileItem_on_fileDirectoryId" ON "fileItem"("fileDirectoryId"))",
       R"(CREATE TABLE "fileHash" ("id" INTEGER PRIMARY KEY AUTOINCREMENT, )"
       R"("algorithmId" TEXT NOT NULL, "hashBase64" TEXT NOT NULL, )"
       R"("fileItemId" INTEGER NOT NULL REFERENCES "fileItem"("id") ON DELETE CASCADE, )"
       R"(UNIQUE("fileItemId", "hashBase64") ON CONFLICT REPLACE))",
       R"(CREATE INDEX "fileHash_on_fileItemId" ON "fileHash"("fileItemId"))"});
}

std::expected<void, DatabaseError> createRights(SqliteDatabase& database) {
  return runAll(
      database,
      {R"(CREATE TABLE "fileRights" ("id" INTEGER PRIMARY KEY AUTOINCREMENT, "name" TEXT NOT NULL, )"
       R"("notGranted" BOOLEAN NOT NULL DEFAULT 0, )"
       R"("fileItemId" INTEGER NOT NULL REFERENCES "fileItem"("id") ON DELETE CASCADE, )"
       R"(UNIQUE("fileItemId", "name")))",
       R"(CREATE INDEX "fileRights_on_fileItemId" ON "fileRights"("fileItemId"))"});
}

// Every file a scan meets is looked up by its folder's path. Digests are not indexed: an index
// of random texts costs every file a scan records a quarter of its time, for the rare lookups of
// resource discovery.
std::expected<void, DatabaseError> indexLookups(SqliteDatabase& database) {
  return runAll(database, {R"(CREATE INDEX "fileDirectory_on_path" ON "fileDirectory"("path"))"});
}

// Every file a scan meets is then looked up by its name in that folder. With the folder's index
// alone, each lookup reads every row of the folder, so a scan of one folder took time growing with
// the square of its files.
std::expected<void, DatabaseError> indexNames(SqliteDatabase& database) {
  return runAll(database, {R"(CREATE INDEX "fileItem_on_fileDirectoryId_name" )"
                           R"(ON "fileItem"("fileDirectoryId", "name"))"});
}

constexpr std::array<SqliteMigration, 4> kMigrations{{
    {"FileHashDatabaseV1", createFilesAndHashes},
    {"FileHashDatabaseV2", createRights},
    {"FileHashDatabaseV3", indexLookups},
    {"FileHashDatabaseV4", indexNames},
}};

}  // namespace

std::expected<void, DatabaseError> migrate(SqliteDatabase& database) {
  return applyMigrations(database, kMigrationsTable, kMigrations);
}

}  // namespace zv::fileinventory::FileHashSchema
