/*
 * Records enforcement events, known files and the rights seen for them in an SQLite database, and
 * keeps that database usable while it does. A write takes the mutex, has validateLocked confirm
 * that the open file is still the one at the path and that its tables stand, and only then runs
 * its SQL; failures end in the log, since the writers return nothing. Opening goes through one
 * routine, both at creation and when the file was deleted or replaced under the connection. Rights
 * attach to a file's row, so a path has to be a known file before rights can be added or marked
 * for it.
 */
#include "enforcement/execution/QELEventController.h"

#include <strings.h>

#include <string_view>

#include "base/config/database/DatabaseFile.h"
#include "base/config/database/DatabaseFilesInUse.h"
#include "base/config/names/Constants.h"
#include "base/config/util/Base64.h"
#include "base/config/util/Hexadecimal.h"
#include "base/config/util/InternetDateTime.h"
#include "base/config/util/StringHelpers.h"
#include "enforcement/execution/QELEventSchema.h"
#include "platform/root/SystemRoot.h"

namespace qel {
namespace {

using zv::SqliteValue;

constexpr size_t kMaxJustificationUnits = 4096;

constexpr const char* kCountTables =
    "SELECT COUNT(name) FROM sqlite_master WHERE type = 'table' AND name = ?";
constexpr const char* kCountIndexes =
    "SELECT COUNT(name) FROM sqlite_master WHERE type = 'index' AND name = ?";
// Six columns but five placeholders: EventId is a literal NULL, so the values bound in
// addFeedbackEvent skip it. OR IGNORE turns a row that breaks a uniqueness rule into no insert
// instead of an error, which insertEventLocked detects by the change count.
constexpr const char* kInsertAction =
    "INSERT OR IGNORE INTO QeAction (FilePath, UserSid, PolicyId, ActionsAppliedUTC, EventId, "
    "CommandLine) VALUES (?, ?, ?, ?, NULL, ?)";
constexpr const char* kInsertActionHash =
    "INSERT OR IGNORE INTO QeActionFileHash (QeActionId, AlgorithmId, HashBase64) VALUES (?, ?, ?)";
// Six placeholders for seven columns, EventId again being a literal NULL. The values in
// addJustificationEvent must keep this order, with the justification before the time.
constexpr const char* kInsertJustification =
    "INSERT OR IGNORE INTO QeJustification (FilePath, UserSid, PolicyId, Justification, "
    "ActionsAppliedUTC, EventId, CommandLine) VALUES (?, ?, ?, ?, ?, NULL, ?)";
constexpr const char* kInsertJustificationHash =
    "INSERT OR IGNORE INTO QeJustificationFileHash (QeJustificationId, AlgorithmId, HashBase64) "
    "VALUES (?, ?, ?)";
// The WHERE on the update makes a right that is already granted count as no change. A new right
// changes one row, the same right again changes none, and a right marked not granted before
// changes one; updateRightsLocked relies on that count.
constexpr const char* kUpsertRight =
    "INSERT INTO QeRights (QeFileId, RightName, NotGranted) VALUES (?, ?, 0) ON "
    "CONFLICT(QeFileId, RightName) DO UPDATE SET NotGranted = 0 WHERE NotGranted != 0";
// A right already marked matches no row, so marking it twice reports no change the second time. A
// right never added is not created here either.
constexpr const char* kMarkRightNotGranted =
    "UPDATE QeRights SET NotGranted = 1 WHERE QeFileId = ? AND RightName = ? AND NotGranted = 0";

struct TableStatement {
  const char* name;
  const char* statement;
  const char* what;  // as the creation failure names it
};

// QeRights is left out because it needs its unique index as well; validateSchemaLocked handles the
// two together after these.
constexpr TableStatement kTables[] = {
    {"QeAction", QELEventSchema::kCreateAction, "actions"},
    {"QeActionFileHash", QELEventSchema::kCreateActionFileHash, "action file hashes"},
    {"QeJustification", QELEventSchema::kCreateJustification, "justifications"},
    {"QeJustificationFileHash", QELEventSchema::kCreateJustificationFileHash,
     "justification file hashes"},
    {"QeFiles", QELEventSchema::kCreateFiles, "files"},
};

// An absent value is stored as SQL NULL, which stays distinct from an empty string.
SqliteValue optionalText(const std::optional<std::string>& text) {
  return text ? SqliteValue(*text) : SqliteValue(nullptr);
}

std::string shown(const std::optional<std::string>& text) { return text.value_or("(null)"); }

// The digest as the processor reads it: Base64 in lines of 64 characters joined by CR LF.
std::string base64FromHex(const std::string& hex) {
  // Text that is not valid hexadecimal gives an empty result, not an error, and the caller still
  // writes a hash row with it.
  const auto bytes = zv::hexadecimalBytes(hex);
  const auto encoded = bytes ? zv::base64Encode(*bytes) : std::string();
  std::string lines;
  // The separator goes before each line but the first, so the text never ends in CR LF. A 32-byte
  // digest gives 44 characters and one line; a 64-byte one gives 88, split into 64, CR LF and 24.
  for (size_t at = 0; at < encoded.size(); at += 64) {
    if (at > 0) lines += "\r\n";
    lines += encoded.substr(at, 64);
  }
  return lines;
}

}  // namespace

// What a successful open hands over: the connection, the record of the files it uses, against
// which later writes compare the path, and where something that was in the way has been moved, if
// anything was.
struct QELEventController::Opened {
  std::unique_ptr<zv::SqliteDatabase> database;
  zv::DatabaseFilesInUse files;
  std::optional<std::filesystem::path> movedAside;
};

// Shared by create and reopenLocked; it takes the logger as an argument because create calls it
// before a controller exists. The gone argument is null on the first open and the record of the
// lost files on a reopen. Room at the path is made first, then the file, then the connection. The
// first failure of a step that matters comes back as text; the journal settings may fail without
// failing the open.
std::expected<QELEventController::Opened, std::string> QELEventController::openAtPath(
    const std::filesystem::path& databasePath, const Options& options,
    const zv::DatabaseFilesInUse* gone, const platform::Logger& log) {
  auto aside = zv::DatabaseFilesInUse::makeRoom(databasePath, gone);
  if (!aside) return std::unexpected(aside.error());
  if (auto created = zv::DatabaseFile::createIfMissing(databasePath); !created)
    return std::unexpected(created.error().description());
  auto database = zv::SqliteDatabase::open(databasePath, zv::SqliteDatabase::Mode::readWrite,
                                           options.busyTimeout);
  if (!database) return std::unexpected(database.error().description());
  // A failure here is logged but does not stop the open, so events are still recorded.
  if (auto restricted = zv::DatabaseFile::restrictToRoot(databasePath); !restricted)
    log.error("Unable to restrict the QELEvents database: {}", restricted.error().description());
  (void)(*database)->run("PRAGMA journal_mode = WAL");
  (void)(*database)->run("PRAGMA synchronous = NORMAL");
  // The first read opens the logs.
  (void)(*database)->integerValue("PRAGMA schema_version");
  // Taken last, after the read that brings the log files into being, so that the record describes
  // the files as the connection really uses them.
  auto files = zv::DatabaseFilesInUse::taken(databasePath);
  if (!files) return std::unexpected(files.error());
  return Opened{std::move(*database), std::move(*files), std::move(*aside)};
}

std::filesystem::path QELEventController::defaultDatabasePath() {
  return platform::SystemRoot::resolve(zv::Constants::File::eventsDatabase);
}

// The static is initialised once, even when several threads call at the same time. If that one
// creation fails, each later call returns null as well, so callers must check the pointer.
QELEventController* QELEventController::sharedEventController() {
  static const std::unique_ptr<QELEventController> shared = create(defaultDatabasePath());
  return shared.get();
}

QELEventController::QELEventController(std::filesystem::path databasePath, Opened opened,
                                       Options options)
    : databasePath_(std::move(databasePath)),
      options_(std::move(options)),
      log_("com.velmora.qel", "eventcontroller"),
      database_(std::move(opened.database)),
      files_(std::move(opened.files)) {
  // statements_ is built on the open connection, so it must be made after database_ and dropped
  // before it; close and reopenLocked keep the same order.
  statements_.emplace(*database_);
}

QELEventController::~QELEventController() { close(); }

// Returns null when the file cannot be opened or its tables cannot be made valid, so a controller
// handed out has passed validation once. Trouble with the folder alone does not end the attempt:
// the open that follows decides.
std::unique_ptr<QELEventController> QELEventController::create(
    const std::filesystem::path& databasePath, Options options) {
  const platform::Logger log("com.velmora.qel", "eventcontroller");
  const auto folder = databasePath.parent_path();
  std::error_code exists;
  // The error_code overload does not throw; if the check itself fails it yields false and the path
  // is treated as missing.
  if (std::filesystem::exists(databasePath, exists)) {
    (void)zv::DatabaseFile::prepareFolder(folder);
  } else {
    log.info("QELEvents database does not exist, creating at {}", databasePath.string());
    if (auto prepared = zv::DatabaseFile::prepareFolder(folder); !prepared)
      log.error("Failed to create directory for QELEvents database. Error: {}",
                prepared.error().description());
  }
  auto opened = openAtPath(databasePath, options, nullptr, log);
  if (!opened) {
    log.error("Unable to open the QELEvents database at {}: {}", databasePath.string(),
              opened.error());
    return nullptr;
  }
  if (opened->movedAside)
    log.error("What was at the QELEvents database's path {} was no file; it was moved to {}",
              databasePath.string(), opened->movedAside->string());
  std::unique_ptr<QELEventController> controller(
      new QELEventController(databasePath, std::move(*opened), std::move(options)));
  // On failure the unique_ptr destroys the controller, whose destructor closes the connection.
  if (!controller->ensureValidDatabaseExists()) return nullptr;
  return controller;
}

// Closing is final. With lostFromPath_ cleared and no connection, validateLocked refuses each
// later write instead of reopening. A second call, such as the destructor's after an explicit
// close, finds nothing left to release.
void QELEventController::close() {
  std::lock_guard lock(mutex_);
  statements_.reset();
  database_.reset();
  validSchemaVersion_.reset();
  lostFromPath_ = false;
}

std::string QELEventController::dateTimeNow() const {
  return zv::internetDateTimeText(options_.clock());
}

bool QELEventController::ensureValidDatabaseExists() {
  std::lock_guard lock(mutex_);
  return validateLocked();
}

// The gate in front of each write; the caller holds mutex_, as for the other methods ending in
// Locked. On true the connection is open, its file was at the path when checked, and the schema is
// in place.
bool QELEventController::validateLocked() {
  // No connection means either closed for good or lost from the path; only the second is worth
  // another try.
  if (!database_ && !lostFromPath_) return false;
  // One look at the name per write: the file can be deleted or replaced under the open
  // connection (SQLite in write-ahead-log mode goes on writing into the file no one reaches any
  // more), and every event written there would be lost without a line.
  if (!database_ || !files_.stillAtPath()) {
    if (!reopenLocked()) return false;
  }
  // SQLite changes this number whenever a table or index is made or dropped, by whichever
  // connection. An unchanged number therefore means the tables checked last time still stand, and
  // the full check is skipped.
  const auto version = statements_->integerValue("PRAGMA schema_version");
  if (version && *version && validSchemaVersion_ == *version) return true;
  validSchemaVersion_.reset();
  // A changed schema can mean that QeFiles was dropped or rebuilt, so remembered paths may have no
  // row any more and must be inserted again.
  knownFiles_.clear();
  if (!validateSchemaLocked()) return false;
  // Read again because creating or migrating tables has itself raised the number; keeping the one
  // from before would force a full check on the next write. If this read fails, nothing is
  // remembered and the next write checks in full.
  if (const auto checked = database_->integerValue("PRAGMA schema_version"); checked && *checked)
    validSchemaVersion_ = **checked;
  return true;
}

// The file at the path is the database from now on; a failure leaves none open, and the next
// write tries again.
bool QELEventController::reopenLocked() {
  statements_.reset();
  database_.reset();
  validSchemaVersion_.reset();
  knownFiles_.clear();
  using AtPath = zv::DatabaseFilesInUse::AtPath;
  // Looked up before openAtPath, which clears the path and creates a file there; afterwards the
  // log could no longer tell a deleted file from a replaced one.
  const auto found = zv::DatabaseFilesInUse::whatIsAt(databasePath_);
  const auto what =
      fmt::format("The QELEvents database {} was {} while in use", databasePath_.string(),
                  found == AtPath::nothing ? "deleted" : "replaced");
  auto opened = openAtPath(databasePath_, options_, &files_, log_);
  if (!opened) {
    // Only the first failure in a row is logged. lostFromPath_ then keeps the retries going on
    // later writes and silent until one succeeds.
    if (!lostFromPath_)
      log_.error("{}, and could not be opened again at its path: {}", what, opened.error());
    lostFromPath_ = true;
    return false;
  }
  switch (found) {
    case AtPath::file:
      log_.error("{}; the file now at its path is written from now on.", what);
      break;
    case AtPath::nothing:
      log_.error("{}; a new one was made at its path.", what);
      break;
    case AtPath::other:
      log_.error(
          "{} by something that is no file, which was moved to {}; a new one was made at "
          "its path.",
          what, opened->movedAside.value_or(databasePath_).string());
      break;
  }
  // The connection is in place before statements_ is rebuilt on it, and files_ now describes the
  // new files, so the next check of the path compares against these.
  database_ = std::move(opened->database);
  files_ = std::move(opened->files);
  statements_.emplace(*database_);
  lostFromPath_ = false;
  return true;
}

// Looks the table up first and runs the statement only when it is absent. A failed lookup is
// logged and refused just like a failed creation, without trying to create anything.
bool QELEventController::createTableLocked(const char* table, const char* statement,
                                           const char* what) {
  const auto count = database_->integerValue(kCountTables, {std::string(table)});
  if (count && count->value_or(0) > 0) return true;
  if (auto made = count ? database_->run(statement) : std::unexpected(count.error()); !made) {
    log_.error("Failed to create table for {}: {} - {}", what, made.error().sqliteCode,
               made.error().message);
    return false;
  }
  return true;
}

// Brings an empty, older or partly filled database to the expected shape: missing tables are made,
// the rights index is added, and a QeFiles without an Id column is migrated. It stops at the first
// failure that would make writes impossible.
bool QELEventController::validateSchemaLocked() {
  for (const auto& table : kTables)
    if (!createTableLocked(table.name, table.statement, table.what)) return false;
  // Must be asked before the table is created, since afterwards the answer would be yes either
  // way.
  const auto rights = database_->integerValue(kCountTables, {std::string("QeRights")});
  const bool rightsExisted = rights && rights->value_or(0) > 0;
  if (!createTableLocked("QeRights", QELEventSchema::kCreateRights, "rights")) return false;
  if (!rightsExisted) {
    // For a table just made, a missing index fails the validation. For a table that was there
    // before, the other branch only logs the failure, so the remaining events can still be
    // written.
    if (auto indexed = database_->run(QELEventSchema::kCreateRightsIndex); !indexed) {
      log_.error("Failed to create unique index for rights: {} - {}", indexed.error().sqliteCode,
                 indexed.error().message);
      return false;
    }
  } else {
    ensureRightsIndexLocked();
  }

  // table_info gives one row per column of QeFiles. Finding Id ends the check; running out of rows
  // without it leads to the migration.
  auto columns = database_->prepare("PRAGMA table_info(QeFiles)");
  if (!columns) {
    log_.error("Unable to ensure that the QELEvents database exists. Exception: {}",
               columns.error().description());
    return false;
  }
  const auto nameColumn = columns->columnIndex("name");
  for (;;) {
    const auto row = columns->step();
    if (!row) {
      log_.error("Unable to ensure that the QELEvents database exists. Exception: {}",
                 row.error().description());
      return false;
    }
    if (!*row) break;
    const auto name = nameColumn ? columns->text(*nameColumn) : std::nullopt;
    // SQLite treats column names without regard to case, so "ID" or "id" counts as present and
    // must not set off a migration.
    if (name && ::strcasecmp(name->c_str(), "Id") == 0) return true;
  }
  return migrateFilesTableLocked();
}

// Without the index every rights upsert fails (its conflict target matches no unique key), so a
// rights table made before the index existed gets it too.
void QELEventController::ensureRightsIndexLocked() {
  const auto count =
      database_->integerValue(kCountIndexes, {std::string(QELEventSchema::kRightsIndexName)});
  // When the count itself fails, creation is still attempted, and its error is the one that gets
  // logged.
  if (count && count->value_or(0) > 0) return;
  if (auto indexed = database_->run(QELEventSchema::kCreateRightsIndex); !indexed)
    log_.error("Failed to create unique index for rights: {} - {}", indexed.error().sqliteCode,
               indexed.error().message);
}

// All four steps in one transaction: a failure at any of them leaves the old table with every
// row, never the rows stranded in a table nobody reads.
bool QELEventController::migrateFilesTableLocked() {
  log_.info("Migrating QeFiles table to add Id column...");
  auto migrated = database_->writeTransaction([&]() -> std::expected<void, zv::DatabaseError> {
    for (const char* statement : QELEventSchema::kMigrateFiles)
      if (auto done = database_->run(statement); !done) return done;
    return {};
  });
  if (!migrated) {
    log_.error("Failed to migrate QeFiles table: {} - {}", migrated.error().sqliteCode,
               migrated.error().message);
    return false;
  }
  log_.info("QeFiles table migration complete.");
  return true;
}

// Writes one event row and its file hashes in a single transaction, so a reader never finds the
// row before its hashes have been tried. The insertHash statement takes the new row's id, the
// algorithm and the encoded digest, in that order.
void QELEventController::insertEventLocked(const char* insertRow,
                                           std::initializer_list<SqliteValue> values,
                                           const char* insertHash, const QELFileHashes& fileHashes,
                                           const char* insertFailure) {
  auto written = database_->writeTransaction([&]() -> std::expected<void, zv::DatabaseError> {
    if (auto inserted = database_->run(insertRow, values); !inserted) return inserted;
    // No change means OR IGNORE dropped the row. Going on would attach the hashes to whatever row
    // was inserted last, so the transaction ends here, successfully and with nothing written.
    if (database_->changes() == 0) return {};
    const std::int64_t rowId = database_->lastInsertRowId();
    // A hash that cannot be stored is logged and passed over; the event and its other hashes are
    // still committed.
    for (const auto& [algorithm, hex] : fileHashes)
      if (auto hash = database_->run(insertHash, {rowId, algorithm, base64FromHex(hex)}); !hash)
        log_.error("Failed to add event feedback to the database. Exception: {}",
                   hash.error().description());
    return {};
  });
  if (!written) log_.error("{}{}", insertFailure, written.error().description());
}

void QELEventController::addFeedbackEvent(const std::string& policyId,
                                          const QELFileHashes& fileHashes,
                                          const std::string& filePath,
                                          const std::optional<std::string>& userSid,
                                          const std::optional<std::string>& commandLine) {
  log_.debug("Creating event feedback for file: {}, policy: {}, userSid: {}, commandLine: {}",
             filePath, policyId, shown(userSid), shown(commandLine));
  std::lock_guard lock(mutex_);
  if (!validateLocked()) {
    log_.error("Failed to add event feedback to the database, database does not exist.");
    return;
  }
  if (filePath.empty() || policyId.empty()) {
    log_.error("Exception thrown while creating applicaiton action event: {}",
               filePath.empty() ? "no file path" : "no policy id");
    return;
  }
  insertEventLocked(
      kInsertAction,
      {filePath, optionalText(userSid), policyId, dateTimeNow(), optionalText(commandLine)},
      kInsertActionHash, fileHashes, "Failed to add event feedback to the database. Exception: ");
}

// Adapter for callers that have plain strings: an empty user or command line becomes an absent one
// and so NULL in the table. It takes no lock itself, as addFeedbackEvent does.
void QELEventController::addFeedbackEventForPolicy(
    const std::string& policyId, const std::map<std::string, std::string>& fileHashes,
    const std::string& filePath, const std::string& userSid, const std::string& commandLine) {
  const auto presentOrNull = [](const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
  };
  addFeedbackEvent(policyId, QELFileHashes(fileHashes.begin(), fileHashes.end()), filePath,
                   presentOrNull(userSid), presentOrNull(commandLine));
}

void QELEventController::addJustificationEvent(const std::string& policyId,
                                               const QELFileHashes& fileHashes,
                                               const std::string& filePath,
                                               const std::optional<std::string>& userSid,
                                               const std::string& justification,
                                               const std::optional<std::string>& commandLine) {
  log_.debug("Creating justification event for file: {}, policy: {}, userSid: {}, commandLine: {}",
             filePath, policyId, shown(userSid), shown(commandLine));
  std::lock_guard lock(mutex_);
  if (!validateLocked()) {
    log_.error("Failed to add justification to the database, database does not exist.");
    return;
  }
  if (filePath.empty() || policyId.empty()) {
    log_.error("Exception thrown while creating justification event: {}",
               filePath.empty() ? "no file path" : "no policy id");
    return;
  }
  // The limit counts UTF-16 units, not bytes: 4096 letters from the Basic Multilingual Plane fit,
  // but only 2048 emoji that take a surrogate pair each. Longer text is cut, not refused.
  const std::string text(zv::prefixWithUtf16Length(justification, kMaxJustificationUnits));
  insertEventLocked(
      kInsertJustification,
      {filePath, optionalText(userSid), policyId, text, dateTimeNow(), optionalText(commandLine)},
      kInsertJustificationHash, fileHashes,
      "Failed to add justification to the database. Exception: ");
}

void QELEventController::addKnownFile(const std::string& filePath, bool isBundle) {
  std::lock_guard lock(mutex_);
  if (!validateLocked()) {
    log_.error("Failed to add known file to the database, database does not exist.");
    return;
  }
  // Checked only after validation, which empties the set when the database was replaced or its
  // schema changed. A remembered path returns without any SQL, so a different isBundle for it has
  // no effect.
  if (knownFiles_.contains(filePath)) return;
  if (auto added = database_->run("INSERT OR IGNORE INTO QeFiles (FilePath, Bundle) VALUES (?, ?)",
                                  {filePath, std::int64_t{isBundle ? 1 : 0}});
      !added) {
    log_.error("Failed to add known file to the database. Exception: {}",
               added.error().description());
    return;
  }
  constexpr std::size_t kMostRemembered = 16384;
  // Bounds the memory used: once 16384 paths are held the whole set is dropped. That costs no more
  // than a repeated insert for a path seen again.
  if (knownFiles_.size() >= kMostRemembered) knownFiles_.clear();
  // Remembered only after the insert ran without error, so a failed path is tried again on the
  // next call.
  knownFiles_.insert(filePath);
}

// Applies one statement to each right of a file, for both adding and marking. The notFound text
// needs one placeholder, for the path, and rightFailure three, for right, path and error; they are
// formatted at run time, where a placeholder without an argument makes fmt throw.
void QELEventController::updateRightsLocked(const std::vector<std::string>& rights,
                                            const std::string& filePath, const char* statement,
                                            const char* notFound, const char* rightFailure,
                                            const char* exceptionLine) {
  auto done = database_->writeTransaction([&]() -> std::expected<void, zv::DatabaseError> {
    const auto fileId =
        database_->integerValue("SELECT Id FROM QeFiles WHERE FilePath = ?", {filePath});
    if (!fileId) return std::unexpected(fileId.error());
    // An unknown file is logged and ends the transaction without a change; no QeFiles row is made
    // for it here.
    if (!*fileId) {
      log_.error("{}", fmt::format(fmt::runtime(notFound), filePath));
      return {};
    }
    const auto id = static_cast<std::int64_t>(static_cast<std::int32_t>(**fileId));
    bool changed = false;
    for (const auto& right : rights) {
      // One right failing does not undo the others: it is logged and the loop goes on. The change
      // count is read right after each statement, before another one can overwrite it.
      if (auto updated = database_->run(statement, {id, right}); !updated)
        log_.error("{}", fmt::format(fmt::runtime(rightFailure), right, filePath,
                                     updated.error().description()));
      else if (database_->changes() > 0)
        changed = true;
    }
    // Processed is cleared only when some right really changed. Adding the same rights twice
    // clears it the first time and leaves it alone the second.
    if (!changed) return {};
    if (auto reset = database_->run("UPDATE QeFiles SET Processed = 0 WHERE Id = ?", {id}); !reset)
      log_.error("Failed to reset Processed flag for file '{}': {}", filePath,
                 reset.error().description());
    return {};
  });
  if (!done) log_.error("{}{}", exceptionLine, done.error().description());
}

void QELEventController::addRights(const std::vector<std::string>& rights,
                                   const std::string& filePath) {
  if (rights.empty() || filePath.empty()) {
    log_.error("Failed to add rights to the database, invalid parameters.");
    return;
  }
  std::lock_guard lock(mutex_);
  if (!validateLocked()) {
    log_.error("Failed to add rights to the database, valid database does not exist.");
    return;
  }
  updateRightsLocked(
      rights, filePath, kUpsertRight, "Cannot add rights: file '{}' not found in QeFiles.",
      "Failed to add right '{}' for file '{}': {}", "Exception thrown while adding rights: ");
}

void QELEventController::markRightsAsNotGranted(const std::vector<std::string>& rights,
                                                const std::string& filePath) {
  if (rights.empty() || filePath.empty()) {
    log_.error("Failed to mark rights as not-granted, invalid parameters.");
    return;
  }
  std::lock_guard lock(mutex_);
  if (!validateLocked()) {
    log_.error("Failed to mark rights as not-granted, valid database does not exist.");
    return;
  }
  updateRightsLocked(rights, filePath, kMarkRightNotGranted,
                     "Cannot mark rights as not-granted: file '{}' not found in QeFiles.",
                     "Failed to mark right '{}' as not-granted for file '{}': {}",
                     "Exception thrown while marking rights as not-granted: ");
}

// Unlike the writers, this neither checks the path nor reopens. It gives nothing after close, and
// also while a lost database has not been reopened by a later write; an empty table gives 0, so
// the two can be told apart.
std::optional<std::int64_t> QELEventController::tableCount(const char* countStatement) {
  std::lock_guard lock(mutex_);
  if (!database_) return std::nullopt;
  const auto count = database_->integerValue(countStatement);
  if (!count || !*count) return std::nullopt;
  return **count;
}

std::optional<std::int64_t> QELEventController::feedbackEventsCount() {
  return tableCount("SELECT COUNT(*) FROM QeAction");
}
std::optional<std::int64_t> QELEventController::justificationEventsCount() {
  return tableCount("SELECT COUNT(*) FROM QeJustification");
}
std::optional<std::int64_t> QELEventController::knownFilesCount() {
  return tableCount("SELECT COUNT(*) FROM QeFiles");
}
std::optional<std::int64_t> QELEventController::actionFileHashCount() {
  return tableCount("SELECT COUNT(*) FROM QeActionFileHash");
}
std::optional<std::int64_t> QELEventController::justificationFileHashCount() {
  return tableCount("SELECT COUNT(*) FROM QeJustificationFileHash");
}

}  // namespace qel
