/*
 * Opens one writer and, on demand, a limited number of readers on the same file, and lends the
 * readers out one read at a time. Opening prepares the writer, switches the journal mode and
 * records the files' identities, in that order, before the pool exists. A read then takes an idle
 * reader, opens a new one or is told to use the writer; a lent reader comes back through giveBack,
 * which wakes a waiting thread. The idle list and the count of open readers are guarded by one
 * mutex.
 */
#include "base/config/database/SqliteConnectionPool.h"

#include <algorithm>
#include <string>

namespace zv {

SqliteConnectionPool::SqliteConnectionPool(std::filesystem::path file, Options options,
                                           std::unique_ptr<SqliteDatabase> writer,
                                           DatabaseFilesInUse files)
    : file_(std::move(file)),
      options_(std::move(options)),
      writer_(std::move(writer)),
      files_(std::move(files)) {}

std::expected<std::unique_ptr<SqliteConnectionPool>, DatabaseError> SqliteConnectionPool::open(
    const std::filesystem::path& file, Options options) {
  auto writer = openConnection(file, options, false);
  if (!writer) return std::unexpected(writer.error());
  if (auto wal = switchToWriteAheadLog(**writer); !wal) return std::unexpected(wal.error());
  // The first read opens the logs, so that they are among the files taken.
  if (auto read = (*writer)->integerValue("PRAGMA schema_version"); !read)
    return std::unexpected(read.error());
  auto files = DatabaseFilesInUse::taken(file);
  if (!files) return std::unexpected(DatabaseError::fileSystem(files.error()));
  return std::unique_ptr<SqliteConnectionPool>(
      new SqliteConnectionPool(file, std::move(options), std::move(*writer), std::move(*files)));
}

std::expected<void, DatabaseError> SqliteConnectionPool::switchToWriteAheadLog(
    SqliteDatabase& writer) {
  auto mode = writer.prepare("PRAGMA journal_mode = WAL");
  if (!mode) return std::unexpected(mode.error());
  auto row = mode->step();
  if (!row) return std::unexpected(row.error());
  // SQLite answers with the mode now in force and may keep the old one without an error, so the
  // row has to be compared: an answer of "delete" fails the open.
  const auto journal = *row ? mode->text(0) : std::nullopt;
  if (!journal || *journal != "wal")
    return std::unexpected(DatabaseError::sqlite(
        SQLITE_ERROR, "the journal mode stays " + journal.value_or("unknown") + ", not wal"));
  return {};
}

std::expected<std::unique_ptr<SqliteDatabase>, DatabaseError> SqliteConnectionPool::openConnection(
    const std::filesystem::path& file, const Options& options, bool readOnly) {
  auto database = SqliteDatabase::open(
      file, readOnly ? SqliteDatabase::Mode::readOnly : SqliteDatabase::Mode::readWrite,
      options.busyTimeout);
  if (!database) return database;
  // SQLite keeps this setting per connection, not in the file, so each connection sets it for
  // itself.
  if (auto enforced = (*database)->run("PRAGMA foreign_keys = ON"); !enforced)
    return std::unexpected(enforced.error());
  if (options.prepare)
    if (auto prepared = options.prepare(**database, readOnly); !prepared)
      return std::unexpected(prepared.error());
  return database;
}

std::expected<std::unique_ptr<SqliteDatabase>, DatabaseError> SqliteConnectionPool::takeReader() {
  std::unique_lock lock(readersMutex_);
  // A maximum of 0 counts as 1; otherwise the wait below could never end.
  const std::size_t maximum = std::max<std::size_t>(options_.maximumReaders, 1);
  readerReturned_.wait(lock, [&] { return !idleReaders_.empty() || openReaders_ < maximum; });
  if (!idleReaders_.empty()) {
    auto reader = std::move(idleReaders_.back());
    idleReaders_.pop_back();
    return reader;
  }
  // Idle readers are handed out above without this look, since they already hold the writer's
  // file. A null reader is a success that sends the read to the writer.
  if (!files_.stillAtPath()) return nullptr;
  // The place is counted before the lock is released, so threads opening readers at the same time
  // cannot pass the maximum. The open itself runs unlocked, so other threads can take and return
  // readers meanwhile.
  ++openReaders_;
  lock.unlock();
  auto reader = openConnection(file_, options_, true);
  // Looked at again: the path may have changed while the reader opened it.
  if (reader && !files_.stillAtPath()) reader->reset();
  // An error and a dropped reader both free the place counted above, and a waiting thread may then
  // use it.
  if (!reader || !*reader) {
    lock.lock();
    --openReaders_;
    readerReturned_.notify_one();
  }
  return reader;
}

void SqliteConnectionPool::giveBack(std::unique_ptr<SqliteDatabase> reader) {
  {
    std::lock_guard lock(readersMutex_);
    // The count covers idle and lent readers alike, so it stays the same when a reader returns to
    // the list and falls only when there is none to keep.
    if (reader)
      idleReaders_.push_back(std::move(reader));
    else
      --openReaders_;
  }
  readerReturned_.notify_one();
}

}  // namespace zv
