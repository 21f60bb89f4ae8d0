#include "base/config/database/SqliteConnectionPool.h"

#include <algorithm>
#include <string>

namespace zv {

SqliteConnectionPool::SqliteConnectionPool(std::filesystem::path file, Options options,
                                           std::unique_ptr<SqliteDatabase> writer)
    : file_(std::move(file)), options_(std::move(options)), writer_(std::move(writer)) {}

std::expected<std::unique_ptr<SqliteConnectionPool>, DatabaseError> SqliteConnectionPool::open(
    const std::filesystem::path& file, Options options) {
  auto writer = openConnection(file, options, false);
  if (!writer) return std::unexpected(writer.error());
  auto mode = (*writer)->prepare("PRAGMA journal_mode = WAL");
  if (!mode) return std::unexpected(mode.error());
  auto row = mode->step();
  if (!row) return std::unexpected(row.error());
  const auto journal = *row ? mode->text(0) : std::nullopt;
  if (!journal || *journal != "wal")
    return std::unexpected(DatabaseError::sqlite(
        SQLITE_ERROR, "the journal mode stays " + journal.value_or("unknown") + ", not wal"));
  return std::unique_ptr<SqliteConnectionPool>(
      new SqliteConnectionPool(file, std::move(options), std::move(*writer)));
}

std::expected<std::unique_ptr<SqliteDatabase>, DatabaseError> SqliteConnectionPool::openConnection(
    const std::filesystem::path& file, const Options& options, bool readOnly) {
  auto database = SqliteDatabase::open(
      file, readOnly ? SqliteDatabase::Mode::readOnly : SqliteDatabase::Mode::readWrite,
      options.busyTimeout);
  if (!database) return database;
  if (auto enforced = (*database)->run("PRAGMA foreign_keys = ON"); !enforced)
    return std::unexpected(enforced.error());
  if (options.prepare)
    if (auto prepared = options.prepare(**database, readOnly); !prepared)
      return std::unexpected(prepared.error());
  return database;
}

std::expected<std::unique_ptr<SqliteDatabase>, DatabaseError> SqliteConnectionPool::takeReader() {
  std::unique_lock lock(readersMutex_);
  const std::size_t maximum = std::max<std::size_t>(options_.maximumReaders, 1);
  readerReturned_.wait(lock, [&] { return !idleReaders_.empty() || openReaders_ < maximum; });
  if (!idleReaders_.empty()) {
    auto reader = std::move(idleReaders_.back());
    idleReaders_.pop_back();
    return reader;
  }
  ++openReaders_;
  lock.unlock();
  auto reader = openConnection(file_, options_, true);
  if (!reader) {
    lock.lock();
    --openReaders_;
    readerReturned_.notify_one();
  }
  return reader;
}

void SqliteConnectionPool::giveBack(std::unique_ptr<SqliteDatabase> reader) {
  {
    std::lock_guard lock(readersMutex_);
    if (reader)
      idleReaders_.push_back(std::move(reader));
    else
      --openReaders_;
  }
  readerReturned_.notify_one();
}

}  // namespace zv
