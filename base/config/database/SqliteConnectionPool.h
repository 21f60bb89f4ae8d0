#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "base/config/database/DatabaseError.h"
#include "base/config/database/DatabaseFilesInUse.h"
#include "base/config/database/SqliteDatabase.h"

namespace zv {

// A database file shared by one writing connection and a few read-only ones, in write-ahead-log
// mode with foreign keys enforced. Writes are serialised on the writer, each one transaction
// that starts immediate; reads run beside them, each on a snapshot of the last commit. The
// file must exist: the pool never creates it. Safe for use from any thread.
//
// Readers are opened by the path as they are needed. Once the writer's file is no longer the one
// at the path (root deleted or replaced it), no reader is opened there any more: reads run on
// the connections already open to the writer's file, the writer among them, so every read sees
// the file the writes go to.
class SqliteConnectionPool {
 public:
  // Runs on every new connection before it is used, the writer first; an error fails the open
  // of that connection.
  using Preparation =
      std::function<std::expected<void, DatabaseError>(SqliteDatabase&, bool readOnly)>;
  struct Options {
    std::chrono::milliseconds busyTimeout{5000};
    std::size_t maximumReaders = 4;
    Preparation prepare;
  };

  // Opens and prepares the writer and switches the file to write-ahead logging.
  static std::expected<std::unique_ptr<SqliteConnectionPool>, DatabaseError> open(
      const std::filesystem::path& file, Options options);
  SqliteConnectionPool(const SqliteConnectionPool&) = delete;
  SqliteConnectionPool& operator=(const SqliteConnectionPool&) = delete;

  // `body(SqliteDatabase&)` returns std::expected<T, DatabaseError>; it runs inside one
  // transaction on the writer, committed when it succeeds and rolled back otherwise.
  template <typename Body>
  auto write(Body&& body) -> std::invoke_result_t<Body&, SqliteDatabase&> {
    std::lock_guard lock(writerMutex_);
    return writer_->writeTransaction([&] { return body(*writer_); });
  }

  // `body(SqliteDatabase&)` runs on a reading connection inside one read transaction, so every
  // statement it runs sees the same committed state.
  template <typename Body>
  auto read(Body&& body) -> std::invoke_result_t<Body&, SqliteDatabase&> {
    using Result = std::invoke_result_t<Body&, SqliteDatabase&>;
    auto reader = takeReader();
    if (!reader) return Result(std::unexpected(reader.error()));
    if (!*reader) {
      std::lock_guard lock(writerMutex_);
      return readIn(*writer_, body);
    }
    ReaderLease lease{this, std::move(*reader)};
    return readIn(*lease.database, body);
  }

  // Whether the file the writer has open is still the one at the path.
  bool stillAtPath() const { return files_.stillAtPath(); }
  const DatabaseFilesInUse& filesInUse() const { return files_; }

 private:
  struct ReaderLease {
    SqliteConnectionPool* pool;
    std::unique_ptr<SqliteDatabase> database;
    ~ReaderLease() { pool->giveBack(std::move(database)); }
  };

  SqliteConnectionPool(std::filesystem::path file, Options options,
                       std::unique_ptr<SqliteDatabase> writer, DatabaseFilesInUse files);
  template <typename Body>
  static auto readIn(SqliteDatabase& database, Body& body)
      -> std::invoke_result_t<Body&, SqliteDatabase&> {
    using Result = std::invoke_result_t<Body&, SqliteDatabase&>;
    if (auto begun = database.run("BEGIN"); !begun) return Result(std::unexpected(begun.error()));
    Result result = body(database);
    (void)database.run(result ? "COMMIT" : "ROLLBACK");
    return result;
  }
  static std::expected<void, DatabaseError> switchToWriteAheadLog(SqliteDatabase& writer);
  static std::expected<std::unique_ptr<SqliteDatabase>, DatabaseError> openConnection(
      const std::filesystem::path& file, const Options& options, bool readOnly);
  // An idle reader, or a new one; none (a null one) when reads are to run on the writer.
  std::expected<std::unique_ptr<SqliteDatabase>, DatabaseError> takeReader();
  void giveBack(std::unique_ptr<SqliteDatabase> reader);

  std::filesystem::path file_;
  Options options_;
  std::mutex writerMutex_;
  std::unique_ptr<SqliteDatabase> writer_;
  DatabaseFilesInUse files_;
  std::mutex readersMutex_;
  std::condition_variable readerReturned_;
  std::vector<std::unique_ptr<SqliteDatabase>> idleReaders_;
  std::size_t openReaders_ = 0;
};

}  // namespace zv
