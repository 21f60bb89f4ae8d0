/*
 * Answers from a SQLite file whether a just-in-time grant ties a user to a group, by counting the
 * joined rows. open() makes the connection; managedPidExists() prepares its statement on first use
 * and then reuses it under the mutex, with a reset around each run.
 */
#include "localsecurity/jit/JITDatabase.h"

#include "base/config/settings/TimingSettings.h"
#include "localsecurity/LocalSecurityLog.h"
#include "platform/directory/AdministratorsGroup.h"

namespace zv::localsecurity {
namespace {

// ?1 and ?2 are the names the group may be stored under, ?3 the user's name.
constexpr std::string_view kGrantCount =
    "SELECT COUNT(*) FROM \"ManagedPids\" INNER JOIN \"Users\" "
    "ON \"Users\".\"user_id\" = \"ManagedPids\".\"user_id\" "
    "WHERE \"ManagedPids\".\"managed_group\" IN (?1, ?2) AND \"Users\".\"name\" = ?3";

}  // namespace

std::expected<std::unique_ptr<JITDatabase>, DatabaseError> JITDatabase::open(
    const std::filesystem::path& location) {
  // The setting counts seconds while the database takes milliseconds: the default of 2 becomes
  // 2000.
  const auto busy = std::chrono::duration_cast<std::chrono::milliseconds>(
      TimingSettings::seconds(kBusyTimeoutSetting, kDefaultBusyTimeout));
  auto database = SqliteDatabase::open(location, SqliteDatabase::Mode::readOnly, busy);
  if (!database) return std::unexpected(database.error());
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<JITDatabase>(new JITDatabase(location, std::move(*database)));
}

JITDatabase::JITDatabase(std::filesystem::path location, std::unique_ptr<SqliteDatabase> database)
    : databaseFile_(std::move(location)),
      logger_(localSecurityLogger(LogCategory::jitDatabase)),
      database_(std::move(database)) {}

bool JITDatabase::managedPidExists(const std::string& group, const std::string& user) {
  // Held for the whole question, because binding, stepping and reading the count share one
  // statement.
  std::lock_guard lock(mutex_);
  const auto failed = [&](const DatabaseError& error) {
    logger_.debug("Call to managedPidExists(group: \"{}\", user: \"{}\") threw an error: {}", group,
                  user, error.description());
    return false;
  };
  // A failed preparation leaves the statement empty, so the next question tries again.
  if (!query_) {
    auto prepared = database_->prepare(kGrantCount);
    if (!prepared) return failed(prepared.error());
    query_.emplace(std::move(*prepared));
  }
  // For a group other than the administrators the alias repeats the name, and IN (?1, ?2) tests
  // one name twice.
  const std::string alias = platform::AdministratorsGroup::localName() == group
                                ? std::string(platform::AdministratorsGroup::kRecordName)
                                : group;
  // SQLite refuses to bind values to a statement that is still in the middle of a run.
  query_->reset();
  for (const auto& [index, value] : {std::pair{1, group}, {2, alias}, {3, user}})
    if (auto bound = query_->bind(index, value); !bound) return failed(bound.error());
  auto row = query_->step();
  if (!row) {
    query_->reset();
    return failed(row.error());
  }
  const auto count = *row ? query_->integer(0) : std::nullopt;
  // Ends the read, so that the statement holds no lock on the file between questions.
  query_->reset();
  return count.value_or(0) > 0;
}

}  // namespace zv::localsecurity
