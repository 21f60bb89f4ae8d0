#include "zvcored/clientitems/ClientItemDatabaseRebuild.h"

#include <sys/stat.h>

#include <array>
#include <limits>
#include <string_view>
#include <vector>

#include "base/config/database/DatabaseFile.h"
#include "base/config/database/SqliteDatabase.h"
#include "platform/files/AtomicFile.h"
#include "zvcored/clientitems/StoredRow.h"

namespace zv::ClientItemDatabaseRebuild {
namespace {

namespace fs = std::filesystem;

// What a column must hold for its row to be carried over, as the record layer reads it.
// `unconfirmedHash` is not carried: an item's hash is what tells synchronisation that the
// stored copy is the server's, and the copy of a damaged file is to be confirmed by the server
// first (an item without it is fetched and verified again).
enum class Kind { guid, optionalGuid, optionalText, integer, flag, unconfirmedHash };

struct Column {
  std::string_view name;
  Kind kind;
};

struct Table {
  std::string_view name;
  std::vector<Column> columns;
  std::size_t Copied::*count;
};

const std::array<Table, 5>& tables() {
  static const std::array<Table, 5> all{{
      {"ClientItem",
       {{"Guid", Kind::guid},
        {"ClientGuid", Kind::optionalGuid},
        {"TypeGuid", Kind::optionalGuid},
        {"SubTypeGuid", Kind::optionalGuid},
        {"ServerHash", Kind::optionalText},
        {"ClientHash", Kind::unconfirmedHash},
        {"Xml", Kind::optionalText},
        {"LastModified", Kind::integer},
        {"Enabled", Kind::flag}},
       &Copied::clientItems},
      {"ClientItemPassword",
       {{"Guid", Kind::guid},
        {"PasswordHash", Kind::optionalText},
        {"Password", Kind::optionalText},
        {"LastModified", Kind::integer}},
       &Copied::clientPasswords},
      {"ClientItemRequest",
       {{"Guid", Kind::guid}, {"LastRequested", Kind::integer}},
       &Copied::otherRows},
      {"ClientItemUnknown",
       {{"Guid", Kind::guid}, {"LastRequested", Kind::integer}},
       &Copied::otherRows},
      {"ClientItemJitAdminRequest",
       {{"PolicyId", Kind::guid}, {"ActionId", Kind::guid}},
       &Copied::otherRows},
  }};
  return all;
}

// After this many reads in a row that fail, the rest of a table counts as lost.
constexpr int kMostFailedReads = 10000;

// The companions SQLite keeps beside a database. A journal left at the old name would be taken
// for the new database's own and played back into it.
constexpr std::array<std::string_view, 3> kCompanionSuffixes{"-journal", "-wal", "-shm"};

// The value as the record layer writes it (GUIDs in lower case); nothing when the row's column
// cannot be read into its record.
std::optional<SqliteValue> storedValue(const StoredRow& row, int column, Kind kind) {
  switch (kind) {
    case Kind::guid: {
      auto id = row.uuid(column);
      if (!id) return std::nullopt;
      return id->lowercaseString();
    }
    case Kind::optionalGuid: {
      auto id = row.optionalUuid(column);
      if (!id) return std::nullopt;
      return *id ? SqliteValue((*id)->lowercaseString()) : SqliteValue(nullptr);
    }
    case Kind::optionalText: {
      auto text = row.optionalText(column);
      // The stored texts (XML, hashes, encrypted secrets) never hold a zero byte; a page cut
      // short reads as zeros from where the file ends.
      if (!text || (*text && (*text)->find('\0') != std::string::npos)) return std::nullopt;
      return *text ? SqliteValue(std::move(**text)) : SqliteValue(nullptr);
    }
    case Kind::unconfirmedHash:
      return SqliteValue(nullptr);
    case Kind::integer: {
      auto value = row.integer(column);
      if (!value) return std::nullopt;
      return *value;
    }
    case Kind::flag: {
      auto value = row.flag(column);
      if (!value) return std::nullopt;
      return std::int64_t{*value ? 1 : 0};
    }
  }
  return std::nullopt;
}

bool copyRow(const SqliteStatement& row, SqliteStatement& insert, const Table& table) {
  insert.reset();
  const StoredRow stored(row);
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    // Column 0 of the row is its rowid.
    auto value = storedValue(stored, static_cast<int>(i) + 1, table.columns[i].kind);
    if (!value || !insert.bind(static_cast<int>(i) + 1, *value)) return false;
  }
  return insert.run().has_value();
}

// Reads the table in rowid order. Where a read fails (a damaged page on the way), it starts
// again at the next rowid, until it is past the damage, so the rows stored beyond it are still
// reached. SQLite numbers rows from 1.
std::size_t copyTable(SqliteDatabase& from, SqliteDatabase& to, const Table& table) {
  std::string names;
  std::string parameters;
  for (const auto& column : table.columns) {
    names += (names.empty() ? "" : ", ") + std::string(column.name);
    parameters += parameters.empty() ? "?" : ", ?";
  }
  const std::string name(table.name);
  auto insert = to.prepare("INSERT INTO " + name + " (" + names + ") VALUES (" + parameters + ")");
  if (!insert) return 0;
  const std::string select =
      "SELECT rowid, " + names + " FROM " + name + " WHERE rowid >= ? ORDER BY rowid";
  std::size_t copied = 0;
  std::int64_t next = 1;
  for (int failedReads = 0; failedReads < kMostFailedReads;) {
    auto rows = from.prepare(select, {next});
    if (!rows) return copied;  // the table itself is gone
    for (;;) {
      auto row = rows->step();
      if (!row) {
        ++failedReads;
        ++next;
        break;
      }
      if (!*row) return copied;
      failedReads = 0;
      const auto rowid = rows->integer(0).value_or(next);
      if (rowid == std::numeric_limits<std::int64_t>::max()) return copied;
      next = rowid + 1;
      if (copyRow(*rows, *insert, table)) ++copied;
    }
  }
  return copied;
}

std::expected<Copied, DatabaseError> copyReadableRows(const fs::path& aside, const fs::path& file,
                                                      const ClientItemDatabase::Options& options) {
  Copied copied;
  auto from = SqliteDatabase::open(aside, SqliteDatabase::Mode::readOnly, options.busyTimeout);
  // Nothing of a file that is no database at all can be read.
  if (!from) return copied;
  // Lets SQLite read a file shorter than its header says (a truncated one) up to its end,
  // instead of refusing all of it; the file is open read-only, so nothing is written.
  (void)(*from)->run("PRAGMA writable_schema = ON");
  auto to = SqliteDatabase::open(file, SqliteDatabase::Mode::readWrite, options.busyTimeout);
  if (!to) return std::unexpected(to.error());
  auto written = (*to)->writeTransaction([&]() -> std::expected<void, DatabaseError> {
    for (const auto& table : tables()) copied.*table.count += copyTable(**from, **to, table);
    return {};
  });
  if (!written) return std::unexpected(written.error());
  return copied;
}

std::expected<fs::path, std::string> setAside(const fs::path& file) {
  // Root-only before it moves: it holds the encrypted secrets.
  if (auto restricted = DatabaseFile::restrictToRoot(file); !restricted)
    return std::unexpected(restricted.error().description());
  for (const auto suffix : kCompanionSuffixes) {
    fs::path companion = file;
    companion += suffix;
    struct stat info {};
    if (::lstat(companion.c_str(), &info) != 0) continue;
    auto moved = platform::moveAside(companion, kAsideLabel);
    if (!moved)
      return std::unexpected("Could not set " + companion.string() +
                             " aside: " + moved.error().message());
    (void)DatabaseFile::restrictToRoot(*moved);
  }
  auto aside = platform::moveAside(file, kAsideLabel);
  if (!aside)
    return std::unexpected("Could not set " + file.string() + " aside: " + aside.error().message());
  return *aside;
}

}  // namespace

std::expected<Rebuilt, Failure> rebuild(const fs::path& file,
                                        const ClientItemDatabase::Options& options) {
  auto aside = setAside(file);
  if (!aside) return std::unexpected(Failure{std::nullopt, aside.error()});
  auto database = ClientItemDatabase::create(file, options);
  if (!database) return std::unexpected(Failure{*aside, database.error().description()});
  Rebuilt rebuilt{std::move(*database), *aside, {}, std::nullopt};
  if (auto copied = copyReadableRows(*aside, file, options))
    rebuilt.copied = *copied;
  else
    rebuilt.copyFailure = copied.error().description();
  return rebuilt;
}

}  // namespace zv::ClientItemDatabaseRebuild
