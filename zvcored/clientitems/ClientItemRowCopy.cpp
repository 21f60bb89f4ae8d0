#include "zvcored/clientitems/ClientItemRowCopy.h"

#include <array>
#include <limits>
#include <string_view>
#include <vector>

#include "base/config/database/SqliteDatabase.h"
#include "zvcored/clientitems/StoredRow.h"

namespace zv::ClientItemRowCopy {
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

}  // namespace

std::expected<Copied, DatabaseError> copyReadableRows(const fs::path& from, const fs::path& to,
                                                      std::chrono::milliseconds busyTimeout) {
  Copied copied;
  auto source = SqliteDatabase::open(from, SqliteDatabase::Mode::readOnly, busyTimeout);
  // Nothing of a file that is no database at all can be read.
  if (!source) return copied;
  // Lets SQLite read a file shorter than its header says (a truncated one) up to its end,
  // instead of refusing all of it; the file is open read-only, so nothing is written.
  (void)(*source)->run("PRAGMA writable_schema = ON");
  auto target = SqliteDatabase::open(to, SqliteDatabase::Mode::readWrite, busyTimeout);
  if (!target) return std::unexpected(target.error());
  auto written = (*target)->writeTransaction([&]() -> std::expected<void, DatabaseError> {
    for (const auto& table : tables()) copied.*table.count += copyTable(**source, **target, table);
    return {};
  });
  if (!written) return std::unexpected(written.error());
  return copied;
}

}  // namespace zv::ClientItemRowCopy
