#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "base/config/database/DatabaseError.h"
#include "base/config/database/SqliteConnectionPool.h"
#include "base/config/util/Uuid.h"
#include "base/security/FileHash.h"
#include "eventprocessor/database/EventDatabaseError.h"
#include "eventprocessor/records/Action.h"
#include "eventprocessor/records/ActionFileHash.h"
#include "eventprocessor/records/File.h"
#include "eventprocessor/records/Justification.h"
#include "eventprocessor/records/JustificationFileHash.h"
#include "eventprocessor/records/Right.h"
#include "platform/log/Logger.h"

namespace zv::eventprocessor {

// This daemon's access to the event database that the enforcement framework fills. It hands
// out the action and justification rows no run has taken yet, stamping them with the taking
// run's batch id (its canonical upper-case text) in the same transaction, so two runs never
// share a row; it deletes a finished batch with its hash rows, or releases it for the next
// run. Known files are taken once (their Processed flag set in the same transaction), their
// rights deleted once reported. It never creates a table or inserts a row.
//
// One writing connection serialises every write (each one transaction, started immediate);
// reads run beside them on read-only connections. Another process's lock is waited for up to
// the busy time-out. One object per file, shared by every run that reads it
// (EventDatabaseAtPath).
class EventDatabase {
 public:
  struct Options {
    std::chrono::milliseconds busyTimeout{10000};
    std::size_t readers = 2;
  };
  // The busy time-out from the timing settings ("eventDatabaseBusyTimeout").
  static Options defaultOptions();

  // Opens the file, creating it (root-only) when it is missing; its folder must exist. The file
  // goes to write-ahead logging, which persists on the writer so read-only openers find it.
  static std::expected<std::unique_ptr<EventDatabase>, EventDatabaseError> open(
      const std::filesystem::path& file, Options options = defaultOptions());
  EventDatabase(const EventDatabase&) = delete;
  EventDatabase& operator=(const EventDatabase&) = delete;

  // Gives every stamped row back to the next batch: a run that died between stamping and
  // deleting leaves its rows stamped, and only this daemon stamps. The rows released.
  std::expected<std::int64_t, DatabaseError> releaseAllEventsToReport();

  std::expected<std::vector<File>, DatabaseError> filesToReport();
  std::expected<std::vector<Action>, DatabaseError> actionsToReport(const Uuid& batch);
  std::expected<std::vector<Justification>, DatabaseError> justificationsToReport(
      const Uuid& batch);
  // The batch's rows and their hash rows, hash rows first.
  std::expected<void, DatabaseError> deleteEventsToReport(const Uuid& batch);
  std::expected<void, DatabaseError> clearEventsToReport(const Uuid& batch);

  std::expected<std::vector<ActionFileHash>, DatabaseError> actionFileHashes(const Action& action);
  std::expected<std::vector<JustificationFileHash>, DatabaseError> justificationFileHashes(
      const Justification& justification);
  // The hash rows of every row of a batch, by the id of the row they belong to, in one read
  // whatever the batch's size (the hash tables have no index on the row id).
  std::expected<std::map<std::int64_t, std::vector<ActionFileHash>>, DatabaseError>
  actionFileHashesOfBatch(const Uuid& batch);
  std::expected<std::map<std::int64_t, std::vector<JustificationFileHash>>, DatabaseError>
  justificationFileHashesOfBatch(const Uuid& batch);
  // The rows as file hashes; rows without algorithm or hash, or with an algorithm this agent
  // does not know, are left out. A failed read is logged and gives an empty list.
  std::vector<FileHash> genericActionFileHashes(const Action& action);
  std::vector<FileHash> genericJustificationFileHashes(const Justification& justification);

  std::expected<std::vector<Right>, DatabaseError> rights(const File& file);
  // Deletes exactly these rights rows, in one write; rows added since they were read stay
  // for the next report.
  std::expected<void, DatabaseError> deleteRights(const std::vector<Right>& rights);

  // Whether an action or justification row is left, taken or not, or a file not yet reported;
  // false when that cannot be read (logged), unless another connection held its lock too long.
  bool holdsRowsToReport();

  // Whether the file open is still the one at the path, and which files are open.
  bool stillAtPath() const { return pool_->stillAtPath(); }
  const DatabaseFilesInUse& filesInUse() const { return pool_->filesInUse(); }

  // Converts hash rows (algorithm, Base64) in order, leaving out the unusable ones.
  template <typename HashRow>
  static std::vector<FileHash> fileHashes(const std::vector<HashRow>& rows);

 private:
  explicit EventDatabase(std::unique_ptr<SqliteConnectionPool> pool);
  template <typename Record>
  std::expected<std::vector<Record>, DatabaseError> takeBatch(const Uuid& batch);

  platform::Logger logger_;
  std::unique_ptr<SqliteConnectionPool> pool_;
};

template <typename HashRow>
std::vector<FileHash> EventDatabase::fileHashes(const std::vector<HashRow>& rows) {
  std::vector<FileHash> hashes;
  for (const auto& row : rows) {
    if (!row.algorithmId || !row.hashBase64) continue;
    const auto algorithm = HashAlgorithm::fromId(*row.algorithmId);
    if (!algorithm) continue;
    hashes.emplace_back(*algorithm, *row.hashBase64);
  }
  return hashes;
}

}  // namespace zv::eventprocessor
