#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/config/database/DatabaseFilesInUse.h"
#include "base/config/database/SqliteDatabase.h"
#include "base/config/database/SqliteStatementCache.h"
#include "enforcement/policy/services/EvaluationServices.h"
#include "platform/log/Logger.h"

namespace qel {

// A file's digests: (hash algorithm GUID, hexadecimal digest), written in this order.
using QELFileHashes = std::vector<std::pair<std::string, std::string>>;

// The writer of the event and rights database "Events/QEEvents11.db" in the agent directory.
// It records an action row each time a policy's actions are applied, a justification row each
// time a user types one (each with the file's hashes), the files whose launch or authorization
// request was evaluated, and the rights those files asked for. The event processing daemon
// stamps, reports and deletes these rows; the table layout is the contract between the two
// (QELEventSchema.h), which this writer creates and repairs: each write first makes sure every
// table exists, unless the file's schema version is still the one last found valid.
//
// Each write first looks whether the file at the path is still the one open: one deleted or
// replaced (by a link, say) is let go with a line, and the file at the path is opened again, or
// made; what is at the path and no file is moved aside, never followed.
//
// One connection serves the whole process, one statement at a time; callers wait. The file is
// 0600 root in a root:root 0755 folder, in write-ahead-log mode with synchronous NORMAL, so the
// launch path pays little and the processor reads while the writer writes. No writer reports to
// its caller: every failure is logged and the call returns.
class QELEventController final : public IEventControllerService {
 public:
  struct Options {
    std::chrono::milliseconds busyTimeout{5000};
    std::function<std::chrono::system_clock::time_point()> clock = std::chrono::system_clock::now;
  };

  // The file under the system root.
  static std::filesystem::path defaultDatabasePath();
  // The process's one writer on the default path, made on first use; nothing for the life of
  // the process when the database could not be made valid then.
  static QELEventController* sharedEventController();

  // Prepares the folder, opens the file (creating it root-only) and makes the schema valid;
  // nothing (logged) when that fails.
  static std::unique_ptr<QELEventController> create(const std::filesystem::path& databasePath,
                                                    Options options);
  static std::unique_ptr<QELEventController> create(const std::filesystem::path& databasePath) {
    return create(databasePath, Options{});
  }
  ~QELEventController() override;
  QELEventController(const QELEventController&) = delete;
  QELEventController& operator=(const QELEventController&) = delete;

  // One action row with its hash rows, in one transaction, so the processor never takes the row
  // before its hashes. A missing user SID or command line is stored as NULL; the row is refused
  // (logged) only without a path or a policy id.
  void addFeedbackEvent(const std::string& policyId, const QELFileHashes& fileHashes,
                        const std::string& filePath, const std::optional<std::string>& userSid,
                        const std::optional<std::string>& commandLine);
  // The evaluator's form of the same: hashes by algorithm id, empty texts for what is missing.
  void addFeedbackEventForPolicy(const std::string& policyId,
                                 const std::map<std::string, std::string>& fileHashes,
                                 const std::string& filePath, const std::string& userSid,
                                 const std::string& commandLine) override;
  // The same for a justification, cut to its first 4096 UTF-16 units, never inside a character.
  void addJustificationEvent(const std::string& policyId, const QELFileHashes& fileHashes,
                             const std::string& filePath, const std::optional<std::string>& userSid,
                             const std::string& justification,
                             const std::optional<std::string>& commandLine);
  // A path already known keeps its row unchanged.
  void addKnownFile(const std::string& filePath, bool isBundle);
  // Records requested rights of a known file; the file is to be reported again when a right is
  // new or was not granted before.
  void addRights(const std::vector<std::string>& rights, const std::string& filePath);
  // Flags recorded rights as not granted; the file is to be reported again when one flips.
  void markRightsAsNotGranted(const std::vector<std::string>& rights, const std::string& filePath);

  // Row counts; nothing when the table cannot be read.
  std::optional<std::int64_t> feedbackEventsCount();
  std::optional<std::int64_t> justificationEventsCount();
  std::optional<std::int64_t> knownFilesCount();
  std::optional<std::int64_t> actionFileHashCount();
  std::optional<std::int64_t> justificationFileHashCount();

  // Closes the connection; later writes do nothing.
  void close();
  // Creates what is missing, migrates the older file table; false (logged) when that fails.
  bool ensureValidDatabaseExists();
  // The time text of a new row: ISO 8601 in UTC with milliseconds.
  std::string dateTimeNow() const;

 private:
  struct Opened;
  static std::expected<Opened, std::string> openAtPath(const std::filesystem::path& databasePath,
                                                       const Options& options,
                                                       const zv::DatabaseFilesInUse* gone,
                                                       const platform::Logger& log);
  QELEventController(std::filesystem::path databasePath, Opened opened, Options options);
  bool validateLocked();
  bool reopenLocked();
  bool validateSchemaLocked();
  bool createTableLocked(const char* table, const char* statement, const char* what);
  bool migrateFilesTableLocked();
  void ensureRightsIndexLocked();
  void insertEventLocked(const char* insertRow, std::initializer_list<zv::SqliteValue> values,
                         const char* insertHash, const QELFileHashes& fileHashes,
                         const char* insertFailure);
  void updateRightsLocked(const std::vector<std::string>& rights, const std::string& filePath,
                          const char* statement, const char* notFound, const char* rightFailure,
                          const char* exceptionLine);
  std::optional<std::int64_t> tableCount(const char* countStatement);

  std::filesystem::path databasePath_;
  Options options_;
  platform::Logger log_;
  std::mutex mutex_;  // the one database queue
  std::unique_ptr<zv::SqliteDatabase> database_;
  // The file the connection has, and the logs SQLite keeps beside it.
  zv::DatabaseFilesInUse files_;
  // The file went from the path and none could be opened there since: the next write tries.
  bool lostFromPath_ = false;
  // The schema check runs at every launch a known file is noted for: prepared once.
  std::optional<zv::SqliteStatementCache> statements_;
  // The schema version last found valid; the check is skipped while the file still has it.
  std::optional<std::int64_t> validSchemaVersion_;
  // Paths this controller found or put in the known files since the schema was last found
  // valid: rows there are never deleted, so a launch of a known program writes nothing.
  std::unordered_set<std::string> knownFiles_;
};

}  // namespace qel
