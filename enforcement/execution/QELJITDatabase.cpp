/*
 * Keeps managed group memberships in a SQLite file, each tying a user and a group to a pid, with
 * flags and a removal time. Opening it prepares the folder and file, restricts access, and then
 * creates the tables or moves an older membership table to the present layout. Memberships refer
 * to users by id, so a user's row has to exist before a membership is added, and removing users
 * removes their memberships. Public operations take the one mutex and then call helpers that
 * expect it to be held. Failures are logged and show up as a null, false or shortened result.
 */
#include "enforcement/execution/QELJITDatabase.h"

#include "base/config/database/DatabaseFile.h"
#include "base/config/names/Constants.h"
#include "platform/root/SystemRoot.h"

namespace qel {
namespace {

// The UNIQUE name is what lets insertLocked add a user with INSERT OR IGNORE and then find exactly
// one id for that name.
constexpr const char* kCreateUsers =
    "CREATE TABLE IF NOT EXISTS Users(user_id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT "
    "NULL UNIQUE)";
// Nothing here makes pid, user and group unique together, so the same membership can be stored
// twice. The cascade is what empties this table when deleteAllManagedEntries deletes the users.
constexpr const char* kCreateManagedPids =
    "CREATE TABLE IF NOT EXISTS ManagedPids(pid_id INTEGER PRIMARY KEY AUTOINCREMENT, pid "
    "INTEGER, user_id INTEGER, managed_group TEXT NOT NULL, flags INTEGER, when_to_remove "
    "INTEGER, CONSTRAINT fk_Users FOREIGN KEY(user_id) REFERENCES Users(user_id) ON DELETE "
    "CASCADE)";

// The failure text is a format string that must take two arguments, the SQLite code and the
// message.
struct MigrationStep {
  const char* statement;
  const char* failure;
};

// The order is fixed: the rename frees the name for the new table, and the old table is dropped
// only after its rows are copied. The old remove_on_exit value becomes flags unchanged, so 1 stays
// 1, while pid_id is not copied and is numbered anew.
constexpr MigrationStep kMigration[] = {
    {"ALTER TABLE ManagedPids RENAME TO ManagedPidsOld",
     "Failed to rename table for managed pids: {} - {}"},
    {kCreateManagedPids, "Failed to create table for managed pids: {} - {}"},
    {"INSERT INTO ManagedPids(pid, user_id, managed_group, flags, when_to_remove) SELECT pid, "
     "user_id, managed_group, remove_on_exit, when_to_remove FROM ManagedPidsOld",
     "Failed to insert data for managed pids: {} - {}"},
    {"DROP TABLE ManagedPidsOld", "Failed to drop table for managed pids: {} - {}"},
};

}  // namespace

std::filesystem::path QELJITDatabase::defaultDatabasePath() {
  return platform::SystemRoot::resolve(zv::Constants::File::jitDatabase);
}

QELJITDatabase::QELJITDatabase(std::unique_ptr<zv::SqliteDatabase> database)
    : log_("com.velmora.qel", "jitmanager"), database_(std::move(database)) {}

// Returns null only when the file cannot be created or opened. Trouble with the folder, the access
// restriction or the tables is logged, and the database is still returned.
std::unique_ptr<QELJITDatabase> QELJITDatabase::create(const std::filesystem::path& path,
                                                       Options options) {
  const platform::Logger log("com.velmora.qel", "jitmanager");
  std::error_code exists;
  // The error_code overload reports a failed check as "does not exist" instead of throwing. That
  // does no harm, because createIfMissing below runs in both cases.
  if (std::filesystem::exists(path, exists)) {
    (void)zv::DatabaseFile::prepareFolder(path.parent_path());
  } else {
    log.info("JIT database does not exist, creating at '{}'.", path.string());
    if (auto prepared = zv::DatabaseFile::prepareFolder(path.parent_path()); !prepared)
      log.error("Failed to create directory for JIT database. Error: {}",
                prepared.error().description());
  }
  // A creation error is passed on as if opening had failed, so the single check below handles
  // both.
  auto created = zv::DatabaseFile::createIfMissing(path);
  auto database = created ? zv::SqliteDatabase::open(path, zv::SqliteDatabase::Mode::readWrite,
                                                     options.busyTimeout)
                          : std::unexpected(created.error());
  if (!database) {
    log.error("Unable to open the JIT database at '{}': {}", path.string(),
              database.error().description());
    return nullptr;
  }
  // Runs before initialize, so access is already restricted, if that succeeds, when the tables are
  // written.
  if (auto restricted = zv::DatabaseFile::restrictToRoot(path); !restricted)
    log.error("Unable to restrict the JIT database: {}", restricted.error().description());
  std::unique_ptr<QELJITDatabase> jitDatabase(new QELJITDatabase(std::move(*database)));
  jitDatabase->initialize();
  return jitDatabase;
}

// A failed query counts as a missing table. The caller then runs CREATE TABLE IF NOT EXISTS, which
// leaves an existing table alone.
bool QELJITDatabase::tableExists(const char* table) {
  const auto count = database_->integerValue(
      "SELECT COUNT(name) FROM sqlite_master WHERE type = 'table' AND name = ?",
      {std::string(table)});
  return count && count->value_or(0) > 0;
}

void QELJITDatabase::initialize() {
  std::lock_guard lock(mutex_);
  if (tableExists("ManagedPids")) {
    // The listing is closed after its first step: an open statement would lock the table
    // against the migration.
    std::optional<bool> indexed;
    {
      // SQLite makes no separate index for an INTEGER PRIMARY KEY, so a table made by
      // kCreateManagedPids lists none. Any index therefore marks a table of an older layout, and
      // one step is enough to tell.
      auto indexes = database_->prepare("PRAGMA INDEX_LIST('ManagedPids')");
      auto first = indexes ? indexes->step() : std::unexpected(indexes.error());
      if (first)
        indexed = *first;
      else
        log_.error("Unable to ensure that the JIT database exists. Exception: {}",
                   first.error().description());
    }
    // After a failed listing the value is empty and the table is left as it is, since its layout
    // is unknown.
    if (indexed.value_or(false)) migrateManagedPids();
  } else if (auto made = database_->run(kCreateManagedPids); !made) {
    log_.error("Failed to create table for managed pids: {} - {}", made.error().sqliteCode,
               made.error().message);
  }
  // Users may be created after ManagedPids, because SQLite does not require the referenced table
  // to exist when a foreign key is declared.
  if (!tableExists("Users"))
    if (auto made = database_->run(kCreateUsers); !made)
      log_.error("Failed to create table for users: {} - {}", made.error().sqliteCode,
                 made.error().message);
  // SQLite keeps this setting per connection and normally starts with it off, so it is set at each
  // opening. Without it, deleting users would leave their memberships behind.
  if (auto on = database_->run("PRAGMA foreign_keys = ON"); !on)
    log_.error("Failed to set foreign keys on: {} - {}", on.error().sqliteCode, on.error().message);
}

// One transaction: a stop at any step leaves the old table with every membership in it, to be
// migrated at the next start, never stranded in a renamed table nobody reads.
void QELJITDatabase::migrateManagedPids() {
  log_.info("Updating ManagedPids...");
  // Set by the step that fails. It stays null when the transaction itself fails outside the steps,
  // and the general message is used instead.
  const char* failure = nullptr;
  auto migrated = database_->writeTransaction([&]() -> std::expected<void, zv::DatabaseError> {
    for (const auto& step : kMigration) {
      if (auto done = database_->run(step.statement); !done) {
        failure = step.failure;
        return done;
      }
    }
    return {};
  });
  if (!migrated) {
    // The text is formatted first and then logged through "{}", so braces inside an SQLite message
    // are not read as placeholders.
    log_.error("{}", fmt::format(fmt::runtime(failure ? failure
                                                      : "Failed to update ManagedPids: "
                                                        "{} - {}"),
                                 migrated.error().sqliteCode, migrated.error().message));
    return;
  }
  log_.info("Finished updating ManagedPids.");
}

// The caller must hold mutex_ and have checked database_. The user comes first because the
// membership looks up its id by name; if only the second statement fails outside a transaction,
// the user row remains, and loadRows does not return it.
std::expected<void, zv::DatabaseError> QELJITDatabase::insertLocked(const std::string& user,
                                                                    std::int32_t pid,
                                                                    const std::string& group,
                                                                    std::int64_t flags,
                                                                    std::int64_t timeToRemove) {
  log_.debug("Attempting to upsert user '{}' to the database...", user);
  // OR IGNORE keeps the existing row and its user_id. Replacing the row would delete it first and
  // take the user's other memberships with it through the cascade.
  if (auto added = database_->run("INSERT OR IGNORE INTO Users(name) VALUES(?)", {user}); !added) {
    log_.error("Failed to upsert user to the database - {}", added.error().message);
    return added;
  }
  log_.debug("Attempting to upsert user '{}' managed pid '{}' to the database...", user, pid);
  auto inserted = database_->run(
      "INSERT INTO ManagedPids(pid, user_id, managed_group, flags, when_to_remove) VALUES(?, "
      "(SELECT user_id FROM Users WHERE name = ?), ?, ?, ?)",
      {std::int64_t{pid}, user, group, flags, timeToRemove});
  if (!inserted)
    log_.error("Failed to upsert user managed pid to the database - {}", inserted.error().message);
  return inserted;
}

// The caller must hold mutex_ and have checked database_. Deletes every row with this pid, user
// and group; finding none is a success, which lets replaceManagedEntries also serve a first
// insertion. The user's own row stays.
std::expected<void, zv::DatabaseError> QELJITDatabase::deleteMembershipLocked(
    std::int32_t pid, const std::string& user, const std::string& group) {
  log_.debug(
      "Attempting to delete managed pid '{}' for user '{}' and group '{}' from the "
      "database...",
      pid, user, group);
  auto deleted = database_->run(
      "DELETE FROM ManagedPids WHERE pid = ? AND managed_group = ? AND user_id IN (SELECT "
      "user_id FROM Users WHERE name = ?)",
      {std::int64_t{pid}, group, user});
  if (!deleted)
    log_.error("Failed to delete managed pid for user '{}' and group '{}' from the database - {}",
               user, group, deleted.error().message);
  return deleted;
}

// Adds a row without looking for an equal one, so calling it twice with the same values stores
// two. replaceManagedEntries is the variant that leaves a single row.
bool QELJITDatabase::addManagedEntry(const std::string& user, std::int32_t pid,
                                     const std::string& group, std::int64_t flags,
                                     std::int64_t timeToRemove) {
  std::lock_guard lock(mutex_);
  return database_ && insertLocked(user, pid, group, flags, timeToRemove).has_value();
}

bool QELJITDatabase::replaceManagedEntries(const std::string& user, std::int32_t pid,
                                           const std::string& group, std::int64_t flags,
                                           std::int64_t timeToRemove) {
  std::lock_guard lock(mutex_);
  if (!database_) return false;
  // Both steps share one transaction, so a failed insert also undoes the delete and the earlier
  // membership survives. Two stored rows for pid 412 and the same user and group become one with
  // the new flags and time.
  return database_
      ->writeTransaction([&]() -> std::expected<void, zv::DatabaseError> {
        if (auto deleted = deleteMembershipLocked(pid, user, group); !deleted) return deleted;
        return insertLocked(user, pid, group, flags, timeToRemove);
      })
      .has_value();
}

// Removes the pid's memberships for all users and groups; the overload below removes just one
// user's membership in one group.
void QELJITDatabase::deleteManagedPid(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  if (!database_) return;
  log_.debug("Attempting to delete managed pid '{}' from the database...", pid);
  if (auto deleted = database_->run("DELETE FROM ManagedPids WHERE pid = ?", {std::int64_t{pid}});
      !deleted)
    log_.error("Failed to delete managed pid from the database - {}", deleted.error().message);
}

void QELJITDatabase::deleteManagedPid(std::int32_t pid, const std::string& user,
                                      const std::string& group) {
  std::lock_guard lock(mutex_);
  // The result can be dropped because the helper has already logged any failure.
  if (database_) (void)deleteMembershipLocked(pid, user, group);
}

void QELJITDatabase::deleteAllManagedEntries() {
  std::lock_guard lock(mutex_);
  if (!database_) return;
  log_.info("Cleaning up all managed entries in the database...");
  // Only Users is named here; the rows of ManagedPids go with it through ON DELETE CASCADE, which
  // depends on the foreign_keys setting made in initialize.
  if (auto deleted = database_->run("DELETE FROM Users"); !deleted)
    log_.error("Exception thrown while deleting all managed users - {}",
               deleted.error().description());
  log_.info("Done cleaning up all managed entries in the database.");
}

// Returns one row per stored membership. Users without memberships do not appear because of the
// inner join, and an empty list can mean an empty table as well as a query that could not be
// prepared.
std::vector<QELJITStoredRow> QELJITDatabase::loadRows() {
  std::lock_guard lock(mutex_);
  if (!database_) return {};
  log_.debug("Attempting to load from database...");
  std::vector<QELJITStoredRow> rows;
  auto statement = database_->prepare(
      "SELECT Users.user_id, name, pid, managed_group, flags, when_to_remove FROM ManagedPids "
      "INNER JOIN Users ON Users.user_id = ManagedPids.user_id");
  if (!statement) {
    log_.error("{}", statement.error().description());
    return rows;
  }
  const auto column = [&](std::string_view name) { return statement->columnIndex(name); };
  // The positions are looked up once by name, before the loop, so the reading does not depend on
  // the column order of the SELECT.
  const auto name = column("name"), pid = column("pid"), group = column("managed_group"),
             flags = column("flags"), whenToRemove = column("when_to_remove");
  // A column that is not found and a value that cannot be read both become 0, and an empty string
  // in the text version below, so one bad field does not drop the row.
  const auto integer = [&](const std::optional<int>& at) {
    return at ? statement->integer(*at).value_or(0) : 0;
  };
  const auto text = [&](const std::optional<int>& at) {
    return at ? statement->text(*at).value_or("") : std::string();
  };
  // Each step has three outcomes: an error, false at the end of the rows, or true with a row ready
  // to read.
  for (;;) {
    const auto row = statement->step();
    if (!row) {
      // The rows read so far stay loaded.
      log_.error("{}", row.error().description());
      return rows;
    }
    if (!*row) return rows;
    rows.push_back({text(name), static_cast<std::int32_t>(integer(pid)), text(group),
                    static_cast<std::int32_t>(integer(flags)), integer(whenToRemove)});
  }
}

}  // namespace qel
