/*
 * Wraps one SQLite connection: opens it on a file or on bytes in memory, prepares and runs
 * statements on it, and copies its database into another file. The one-call helpers go through
 * prepare, and the statement they make is finalized when they return. SQLite's result codes are
 * turned into DatabaseError where they arise, with the message taken while the connection is still
 * open.
 */
#include "base/config/database/SqliteDatabase.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace zv {

std::expected<std::unique_ptr<SqliteDatabase>, DatabaseError> SqliteDatabase::open(
    const std::filesystem::path& file, Mode mode, std::chrono::milliseconds busyTimeout) {
  // Without SQLITE_OPEN_CREATE a missing file is an error. NOFOLLOW refuses a path with a symbolic
  // link in it, and NOMUTEX leaves out SQLite's own lock on the connection, so the owner must
  // serialise its use.
  const int flags = (mode == Mode::readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  sqlite3* connection = nullptr;
  const int result = sqlite3_open_v2(file.c_str(), &connection, flags, nullptr);
  // Owned before the result is checked, because SQLite usually hands back a connection even when
  // the open fails, and that one must be closed too.
  std::unique_ptr<SqliteDatabase> database(new SqliteDatabase(connection));
  if (result != SQLITE_OK) {
    std::string message = connection ? sqlite3_errmsg(connection) : sqlite3_errstr(result);
    // SQLite's own words for a file it could not open never say why.
    if (const int cause = connection ? sqlite3_system_errno(connection) : 0; cause != 0)
      message += fmt::format(" ({})", std::strerror(cause));
    return std::unexpected(DatabaseError::sqlite(result, std::move(message)));
  }
  // From here on errors carry the finer codes, such as SQLITE_BUSY_SNAPSHOT rather than plain
  // SQLITE_BUSY.
  sqlite3_extended_result_codes(connection, 1);
  sqlite3_busy_timeout(connection, static_cast<int>(busyTimeout.count()));
  return database;
}

std::expected<std::unique_ptr<SqliteDatabase>, DatabaseError> SqliteDatabase::openImage(
    std::string_view bytes) {
  sqlite3* connection = nullptr;
  const int result = sqlite3_open_v2(":memory:", &connection,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<SqliteDatabase> database(new SqliteDatabase(connection));
  if (result != SQLITE_OK)
    return std::unexpected(DatabaseError::sqlite(
        result, connection ? sqlite3_errmsg(connection) : sqlite3_errstr(result)));
  sqlite3_extended_result_codes(connection, 1);
  // SQLite takes a copy it owns and frees; the image is read-only and cannot grow.
  auto* copy = static_cast<unsigned char*>(sqlite3_malloc64(bytes.size()));
  // For no bytes sqlite3_malloc64 gives null, which is not a lack of memory; the copy below then
  // moves nothing.
  if (!copy && !bytes.empty())
    return std::unexpected(DatabaseError::sqlite(SQLITE_NOMEM, "out of memory"));
  std::copy(bytes.begin(), bytes.end(), copy);
  // The two sizes, of the database and of its buffer, are equal. With FREEONCLOSE SQLite frees the
  // buffer even when this call fails, so freeing it here as well would be a double free.
  const int loaded =
      sqlite3_deserialize(connection, "main", copy, static_cast<sqlite3_int64>(bytes.size()),
                          static_cast<sqlite3_int64>(bytes.size()),
                          SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY);
  if (loaded != SQLITE_OK)
    return std::unexpected(DatabaseError::sqlite(loaded, sqlite3_errmsg(connection)));
  return database;
}

std::expected<SqliteStatement, DatabaseError> SqliteDatabase::prepare(
    std::string_view sql, std::initializer_list<SqliteValue> values) {
  sqlite3_stmt* raw = nullptr;
  // The length is passed because a string_view need not end in a zero byte. Only the first
  // statement in the text is compiled, as the null last argument drops the position of the rest.
  const int result = sqlite3_prepare_v2(connection_.get(), sql.data(), static_cast<int>(sql.size()),
                                        &raw, nullptr);
  SqliteStatement statement(connection_.get(), raw);
  if (result != SQLITE_OK)
    return std::unexpected(DatabaseError::sqlite(result, sqlite3_errmsg(connection_.get())));
  // SQLite numbers parameters from 1, so two values go to parameters 1 and 2.
  int index = 1;
  for (const auto& value : values)
    if (auto bound = statement.bind(index++, value); !bound) return std::unexpected(bound.error());
  return statement;
}

std::expected<void, DatabaseError> SqliteDatabase::run(std::string_view sql,
                                                       std::initializer_list<SqliteValue> values) {
  auto statement = prepare(sql, values);
  if (!statement) return std::unexpected(statement.error());
  return statement->run();
}

std::expected<std::optional<std::int64_t>, DatabaseError> SqliteDatabase::integerValue(
    std::string_view sql, std::initializer_list<SqliteValue> values) {
  auto statement = prepare(sql, values);
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  // Three outcomes stay apart: an error, success without a value, and a value.
  if (!*row) return std::nullopt;
  return statement->integer(0);
}

std::int64_t SqliteDatabase::changes() const { return sqlite3_changes64(connection_.get()); }

std::int64_t SqliteDatabase::lastInsertRowId() const {
  return sqlite3_last_insert_rowid(connection_.get());
}

std::expected<void, DatabaseError> SqliteDatabase::persistWriteAheadLog() {
  // A value of 1 turns persistence on, for this connection only.
  int persist = 1;
  const int result =
      sqlite3_file_control(connection_.get(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  if (result != SQLITE_OK)
    return std::unexpected(DatabaseError::sqlite(result, sqlite3_errstr(result)));
  return {};
}

std::expected<void, DatabaseError> SqliteDatabase::copyPagesTo(const std::filesystem::path& file) {
  sqlite3* raw = nullptr;
  const int opened =
      sqlite3_open_v2(file.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  const std::unique_ptr<sqlite3, Closer> target(raw);
  if (opened != SQLITE_OK)
    return std::unexpected(
        DatabaseError::sqlite(opened, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(opened)));
  // A backup reports its errors on the target connection, so the code and message are read from
  // there and not from the source.
  auto* backup = sqlite3_backup_init(target.get(), "main", connection_.get(), "main");
  if (!backup)
    return std::unexpected(DatabaseError::sqlite(sqlite3_extended_errcode(target.get()),
                                                 sqlite3_errmsg(target.get())));
  // A page count of -1 copies everything in one step, so SQLITE_DONE is the only success;
  // SQLITE_OK would mean that pages remain.
  const int stepped = sqlite3_backup_step(backup, -1);
  // Finished before either result is looked at, since this releases the backup whether or not the
  // step succeeded. The step's error is reported first.
  const int finished = sqlite3_backup_finish(backup);
  if (stepped != SQLITE_DONE)
    return std::unexpected(DatabaseError::sqlite(stepped, sqlite3_errstr(stepped)));
  if (finished != SQLITE_OK)
    return std::unexpected(DatabaseError::sqlite(finished, sqlite3_errmsg(target.get())));
  return {};
}

bool SqliteDatabase::inTransaction() const {
  // Autocommit is on outside a transaction and goes off at BEGIN, so 0 means that one is open.
  return sqlite3_get_autocommit(connection_.get()) == 0;
}

// The result of the ROLLBACK is dropped, so the caller of a write transaction gets the error that
// led here.
void SqliteDatabase::rollback() {
  // A failed statement may already have ended the transaction; then there is nothing to undo.
  if (inTransaction()) (void)run("ROLLBACK");
}

}  // namespace zv
