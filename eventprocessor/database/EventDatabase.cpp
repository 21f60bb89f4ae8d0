/*
 * Runs the SQL behind the event queue on a connection pool: changes, and reads that mark what they
 * take, go through `pool_->write`, plain lookups through `pool_->read`. `selectRecords` maps the
 * rows for both. A run stamps rows with `actionsToReport` and `justificationsToReport` under one
 * batch id, looks up their hashes by that id, and ends with `deleteEventsToReport` or
 * `clearEventsToReport` for the same id. The batch hash lookups match through the stamp, so they
 * find nothing before the taking or after either ending.
 */
#include "eventprocessor/database/EventDatabase.h"

#include <string>

#include "base/config/database/DatabaseFile.h"
#include "base/config/settings/TimingSettings.h"
#include "eventprocessor/EventProcessorLog.h"

namespace zv::eventprocessor {
namespace {

constexpr std::string_view kBusyTimeoutSetting = "eventDatabaseBusyTimeout";

template <typename Record>
std::expected<std::vector<Record>, DatabaseError> selectRecords(
    SqliteDatabase& database, const std::string& sql, std::initializer_list<SqliteValue> values,
    const platform::Logger& logger) {
  auto statement = database.prepare(sql, values);
  if (!statement) return std::unexpected(statement.error());
  std::vector<Record> records;
  // A step gives an error, false at the end of the result, or true with a row to map. An error
  // drops the rows read so far, so callers get the full result or none of it.
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return records;
    records.push_back(Record::read(EventRowReader(*statement, Record::tableName, logger)));
  }
}

// The condition is pasted into the SQL as it stands, so callers pass fixed text and leave values
// to `?` placeholders, which `selectRecords` binds.
template <typename Record>
std::string selectAll(std::string_view where) {
  return "SELECT * FROM " + std::string(Record::tableName) + " WHERE " + std::string(where);
}

// Batch ids are stored and compared as text, so stamping, lookup, release and deletion must all
// spell them through this one function.
std::string batchText(const Uuid& batch) { return batch.uuidString(); }

// The subquery's ids are gathered once, so the hash table is scanned once.
template <typename HashRecord, typename RowIdOf>
std::expected<std::map<std::int64_t, std::vector<HashRecord>>, DatabaseError> hashesByRow(
    SqliteDatabase& database, std::string_view where, const Uuid& batch, RowIdOf rowIdOf,
    const platform::Logger& logger) {
  auto rows =
      selectRecords<HashRecord>(database, selectAll<HashRecord>(where), {batchText(batch)}, logger);
  if (!rows) return std::unexpected(rows.error());
  std::map<std::int64_t, std::vector<HashRecord>> byRow;
  // Hash rows owned by 7, 9 and 7 become two under key 7 and one under key 9, in the order read.
  // Rows without an owner id are dropped, and an owner without hash rows gets no key, so a lookup
  // must allow for a missing entry.
  for (auto& row : *rows)
    if (const auto id = rowIdOf(row)) byRow[*id].push_back(std::move(row));
  return byRow;
}

}  // namespace

EventDatabase::Options EventDatabase::defaultOptions() {
  Options options;
  // The struct's own 10000 ms goes in as the value to fall back on; the cast cuts what comes back
  // to whole milliseconds, the unit of the option.
  options.busyTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      TimingSettings::seconds(kBusyTimeoutSetting, options.busyTimeout));
  return options;
}

EventDatabase::EventDatabase(std::unique_ptr<SqliteConnectionPool> pool)
    : logger_(eventProcessorLogger(LogCategory::eventDatabase)), pool_(std::move(pool)) {}

std::expected<std::unique_ptr<EventDatabase>, EventDatabaseError> EventDatabase::open(
    const std::filesystem::path& file, Options options) {
  const auto openError = [](std::string description) {
    return std::unexpected(EventDatabaseError{EventDatabaseError::Code::couldNotOpenDatabaseFile,
                                              std::move(description)});
  };
  if (auto created = DatabaseFile::createIfMissing(file); !created)
    return openError(created.error().description());
  SqliteConnectionPool::Options poolOptions;
  poolOptions.busyTimeout = options.busyTimeout;
  poolOptions.maximumReaders = options.readers;
  // Readers cannot make the log's files; a log kept on the writer's close spares them that.
  poolOptions.prepare = [](SqliteDatabase& connection,
                           bool readOnly) -> std::expected<void, DatabaseError> {
    if (readOnly) return {};
    // The SQLite code is carried over into the new error, so callers can still tell a busy
    // database from other failures, while the text names the write-ahead logging step.
    if (auto persisted = connection.persistWriteAheadLog(); !persisted)
      return std::unexpected(
          DatabaseError::sqlite(persisted.error().sqliteCode,
                                EventDatabaseError{EventDatabaseError::Code::couldNotSetWALMode,
                                                   persisted.error().description()}
                                    .description()));
    return {};
  };
  auto pool = SqliteConnectionPool::open(file, std::move(poolOptions));
  if (!pool) return openError(pool.error().description());
  return std::unique_ptr<EventDatabase>(new EventDatabase(std::move(*pool)));
}

// Takes no batch id, so it must run before any run has stamped rows: called later, it would also
// release a batch under way, and the next run would take those rows a second time.
std::expected<std::int64_t, DatabaseError> EventDatabase::releaseAllEventsToReport() {
  return pool_->write([](SqliteDatabase& db) -> std::expected<std::int64_t, DatabaseError> {
    std::int64_t released = 0;
    for (const auto table : {Action::tableName, Justification::tableName}) {
      const std::string sql =
          "UPDATE " + std::string(table) + " SET EventId = NULL WHERE EventId IS NOT NULL";
      if (auto updated = db.run(sql); !updated) return std::unexpected(updated.error());
      // `changes()` covers just the latest statement, so it is added before the next table's
      // update: 3 actions and 2 justifications give 5.
      released += db.changes();
    }
    return released;
  });
}

std::expected<std::vector<File>, DatabaseError> EventDatabase::filesToReport() {
  return pool_->write([&](SqliteDatabase& db) -> std::expected<std::vector<File>, DatabaseError> {
    auto files = selectRecords<File>(db, selectAll<File>("Processed = 0"), {}, logger_);
    if (!files) return files;
    // The select has to come first, since after this update no row matches `Processed = 0`.
    // `clearEventsToReport` does not reset the flag, so releasing a batch does not bring its files
    // back.
    if (auto marked = db.run("UPDATE QeFiles SET Processed = 1 WHERE Processed = 0"); !marked)
      return std::unexpected(marked.error());
    return files;
  });
}

// Both statements run in one transaction that holds the write lock, so the rows stamped are
// exactly the rows returned.
template <typename Record>
std::expected<std::vector<Record>, DatabaseError> EventDatabase::takeBatch(const Uuid& batch) {
  return pool_->write([&](SqliteDatabase& db) -> std::expected<std::vector<Record>, DatabaseError> {
    // Read before stamping, as the stamp removes the rows from this very condition; the records
    // returned therefore still show the empty EventId they had. With no untaken row the update
    // changes nothing and the result is an empty list, not an error.
    auto records = selectRecords<Record>(db, selectAll<Record>("EventId IS NULL"), {}, logger_);
    if (!records) return records;
    const std::string stamp =
        "UPDATE " + std::string(Record::tableName) + " SET EventId = ? WHERE EventId IS NULL";
    if (auto stamped = db.run(stamp, {batchText(batch)}); !stamped)
      return std::unexpected(stamped.error());
    return records;
  });
}

std::expected<std::vector<Action>, DatabaseError> EventDatabase::actionsToReport(
    const Uuid& batch) {
  // Actions and justifications are taken in separate transactions; the shared batch id alone ties
  // them together for the later delete or release.
  return takeBatch<Action>(batch);
}

std::expected<std::vector<Justification>, DatabaseError> EventDatabase::justificationsToReport(
    const Uuid& batch) {
  return takeBatch<Justification>(batch);
}

std::expected<void, DatabaseError> EventDatabase::deleteEventsToReport(const Uuid& batch) {
  // Hash rows before their rows, as the foreign keys require.
  static constexpr const char* kStatements[] = {
      "DELETE FROM QeActionFileHash WHERE QeActionId IN "
      "(SELECT Id FROM QeAction WHERE EventId = ?1)",
      "DELETE FROM QeAction WHERE EventId = ?1",
      "DELETE FROM QeJustificationFileHash WHERE QeJustificationId IN "
      "(SELECT Id FROM QeJustification WHERE EventId = ?1)",
      "DELETE FROM QeJustification WHERE EventId = ?1",
  };
  return pool_->write([&](SqliteDatabase& db) -> std::expected<void, DatabaseError> {
    // The order matters to the subqueries too: they find hash rows through the stamped parent
    // rows, so deleting the parents first would leave nothing to find them by. Rows added since
    // the stamping have no EventId and stay.
    for (const char* sql : kStatements)
      if (auto deleted = db.run(sql, {batchText(batch)}); !deleted) return deleted;
    return {};
  });
}

std::expected<void, DatabaseError> EventDatabase::clearEventsToReport(const Uuid& batch) {
  return pool_->write([&](SqliteDatabase& db) -> std::expected<void, DatabaseError> {
    // Only rows with this batch's stamp are released, so other runs keep theirs; a batch that took
    // no rows succeeds without a change.
    for (const char* sql : {"UPDATE QeAction SET EventId = NULL WHERE EventId = ?",
                            "UPDATE QeJustification SET EventId = NULL WHERE EventId = ?"})
      if (auto cleared = db.run(sql, {batchText(batch)}); !cleared) return cleared;
    return {};
  });
}

std::expected<std::vector<ActionFileHash>, DatabaseError> EventDatabase::actionFileHashes(
    const Action& action) {
  return pool_->read([&](SqliteDatabase& db) {
    return selectRecords<ActionFileHash>(db, selectAll<ActionFileHash>("QeActionId = ?"),
                                         {action.actionId}, logger_);
  });
}

std::expected<std::vector<JustificationFileHash>, DatabaseError>
EventDatabase::justificationFileHashes(const Justification& justification) {
  return pool_->read([&](SqliteDatabase& db) {
    return selectRecords<JustificationFileHash>(
        db, selectAll<JustificationFileHash>("QeJustificationId = ?"),
        {justification.justificationId}, logger_);
  });
}

std::expected<std::map<std::int64_t, std::vector<ActionFileHash>>, DatabaseError>
EventDatabase::actionFileHashesOfBatch(const Uuid& batch) {
  return pool_->read([&](SqliteDatabase& db) {
    return hashesByRow<ActionFileHash>(
        db, "QeActionId IN (SELECT Id FROM QeAction WHERE EventId = ?)", batch,
        [](const ActionFileHash& hash) { return hash.actionId; }, logger_);
  });
}

// Keys are QeJustification ids, which can coincide with QeAction ids, so this map must not be
// merged with the one for actions.
std::expected<std::map<std::int64_t, std::vector<JustificationFileHash>>, DatabaseError>
EventDatabase::justificationFileHashesOfBatch(const Uuid& batch) {
  return pool_->read([&](SqliteDatabase& db) {
    return hashesByRow<JustificationFileHash>(
        db, "QeJustificationId IN (SELECT Id FROM QeJustification WHERE EventId = ?)", batch,
        [](const JustificationFileHash& hash) { return hash.justificationId; }, logger_);
  });
}

bool EventDatabase::holdsRowsToReport() {
  auto held = pool_->read([](SqliteDatabase& db) {
    // Stamped rows count as well, because a run under way may still release them. Files count only
    // while unprocessed, since nothing here deletes their rows and they would otherwise keep the
    // answer true for good.
    return db.integerValue(
        "SELECT EXISTS (SELECT 1 FROM QeAction) OR EXISTS (SELECT 1 FROM QeJustification) OR "
        "EXISTS (SELECT 1 FROM QeFiles WHERE Processed = 0)");
  });
  if (!held) {
    logger_.error("Unable to look for rows left to report: {}", held.error().description());
    // A busy database may still hold rows, so it answers true and `ranOn` keeps the file; after
    // any other error the answer is false, and the file can be let go.
    return held.error().isBusy();
  }
  return held->value_or(0) != 0;
}

std::vector<FileHash> EventDatabase::genericActionFileHashes(const Action& action) {
  const auto rows = actionFileHashes(action);
  // An empty list can thus mean a failed read, no hash rows, or none that were usable; callers
  // needing the difference use `actionFileHashes`.
  if (!rows) {
    logger_.error("Unable to get ActionFileHashes for action: {}, returning an empty list...",
                  action.description());
    return {};
  }
  return fileHashes(*rows);
}

std::vector<FileHash> EventDatabase::genericJustificationFileHashes(
    const Justification& justification) {
  const auto rows = justificationFileHashes(justification);
  if (!rows) {
    logger_.error(
        "Unable to get JustificationFileHashes for justification: {}, returning an empty list...",
        justification.description());
    return {};
  }
  return fileHashes(*rows);
}

std::expected<std::vector<Right>, DatabaseError> EventDatabase::rights(const File& file) {
  return pool_->read([&](SqliteDatabase& db) {
    return selectRecords<Right>(db, selectAll<Right>("QeFileId = ?"), {file.id}, logger_);
  });
}

std::expected<void, DatabaseError> EventDatabase::deleteRights(const std::vector<Right>& rights) {
  // With nothing to delete, the write lock is not taken.
  if (rights.empty()) return {};
  // One statement for any number of rows: the ids travel as one bound JSON array.
  std::string ids = "[";
  // The size exceeds 1 once an id follows the bracket, so commas go only between ids: 4 and 9 give
  // `[4,9]`.
  for (const auto& right : rights) ids += (ids.size() > 1 ? "," : "") + std::to_string(right.id);
  ids += "]";
  return pool_->write([&](SqliteDatabase& db) {
    // One bound value also keeps clear of SQLite's limit on parameters per statement, however many
    // rights there are.
    return db.run("DELETE FROM QeRights WHERE Id IN (SELECT value FROM json_each(?))", {ids});
  });
}

}  // namespace zv::eventprocessor
