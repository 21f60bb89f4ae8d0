#pragma once

#include <sqlite3.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

#include "base/config/database/DatabaseError.h"
#include "base/config/database/SqliteStatement.h"

namespace zv {

// One SQLite connection, closed when the value goes. Every connection waits up to its busy
// time-out for another process's lock, and write transactions take the write lock at their
// start (BEGIN IMMEDIATE), so two writers never deadlock half-way through. Not for concurrent
// use: its owner serialises access.
// Runs `body` (returning std::expected<T, DatabaseError>) after "BEGIN IMMEDIATE" run by `run`;
// commits when it succeeds, calls `rollback` when it or the commit fails.
template <typename Run, typename Rollback, typename Body>
auto runWriteTransaction(Run run, Rollback rollback, Body&& body) -> std::invoke_result_t<Body&> {
  if (auto begun = run("BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
  auto result = body();
  if (result) {
    if (auto committed = run("COMMIT"); committed)
      return result;
    else
      result = std::unexpected(committed.error());
  }
  rollback();
  return result;
}

class SqliteDatabase {
 public:
  enum class Mode {
    readWrite,  // the file must exist
    readOnly,   // the file must exist; nothing is ever created or written
  };

  static std::expected<std::unique_ptr<SqliteDatabase>, DatabaseError> open(
      const std::filesystem::path& file, Mode mode, std::chrono::milliseconds busyTimeout);
  // A read-only database over a file's bytes already read into memory: for databases in
  // folders that users control, which are read by the users'-folder rule (no links, regular
  // files only, a size cap) rather than opened by name. Changes in a write-ahead log beside the
  // file are not seen.
  static std::expected<std::unique_ptr<SqliteDatabase>, DatabaseError> openImage(
      std::string_view bytes);
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  // The statement with its parameters bound in order.
  std::expected<SqliteStatement, DatabaseError> prepare(
      std::string_view sql, std::initializer_list<SqliteValue> values = {});
  // Runs one statement to its end.
  std::expected<void, DatabaseError> run(std::string_view sql,
                                         std::initializer_list<SqliteValue> values = {});
  // The first column of the first row as an integer; nothing when there is no row or the value
  // is no integer.
  std::expected<std::optional<std::int64_t>, DatabaseError> integerValue(
      std::string_view sql, std::initializer_list<SqliteValue> values = {});
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // The row id of the last row this connection inserted.
  std::int64_t lastInsertRowId() const;
  // Keeps the write-ahead log and its index when the last connection closes, so that readers
  // without write access to the folder can still open the file.
  std::expected<void, DatabaseError> persistWriteAheadLog();
  // Copies every page of this connection's database into the database file `file`, which must
  // exist (empty or a database) and is replaced whole. Reads through this connection, so a file
  // deleted under it is still copied whole.
  std::expected<void, DatabaseError> copyPagesTo(const std::filesystem::path& file);
  // Whether a transaction is open; a failed statement (a trigger's RAISE(ROLLBACK)) may have
  // ended one early.
  bool inTransaction() const;

  // Runs `body` (returning std::expected<T, DatabaseError>) inside BEGIN IMMEDIATE; commits
  // when it succeeds, rolls back when it or the commit fails.
  template <typename Body>
  auto writeTransaction(Body&& body) -> std::invoke_result_t<Body&> {
    return runWriteTransaction([&](std::string_view sql) { return run(sql); }, [&] { rollback(); },
                               std::forward<Body>(body));
  }

 private:
  struct Closer {
    void operator()(sqlite3* connection) const { sqlite3_close_v2(connection); }
  };
  explicit SqliteDatabase(sqlite3* connection) : connection_(connection) {}
  void rollback();

  std::unique_ptr<sqlite3, Closer> connection_;
};

}  // namespace zv
