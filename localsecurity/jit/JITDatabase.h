#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/config/database/DatabaseError.h"
#include "base/config/database/SqliteDatabase.h"
#include "platform/log/Logger.h"

namespace zv::localsecurity {

// The reader of the just-in-time membership file that the enforcement service alone writes: is
// a user held in a group by a just-in-time grant right now? The file is opened read-only by
// name and never immutable, because its writer changes it while we read; a read that meets the
// writer's lock waits at most the setting "jitDatabaseBusyTimeout" (seconds; 2 unless set) and
// then counts as no grant. Every question reads the file's committed rows afresh through one
// prepared statement with bound values. Made for one group and dropped after it.
class JITDatabase {
 public:
  static constexpr std::string_view kBusyTimeoutSetting = "jitDatabaseBusyTimeout";
  static constexpr std::chrono::seconds kDefaultBusyTimeout{2};

  // The database layer's error when the file cannot be opened (absent, unreadable, no
  // database); an absent file is never created.
  static std::expected<std::unique_ptr<JITDatabase>, DatabaseError> open(
      const std::filesystem::path& location);
  JITDatabase(const JITDatabase&) = delete;
  JITDatabase& operator=(const JITDatabase&) = delete;

  // Whether at least one grant row joins the user (by name) to the group (by name), compared
  // exactly, whatever the row's flags and removal time. The enforcement service records its
  // grants of the administrators group as "admin": that group is asked under both names. A
  // failed read answers false after a debug line.
  bool managedPidExists(const std::string& group, const std::string& user);

  const std::filesystem::path& databaseFile() const { return databaseFile_; }

 private:
  JITDatabase(std::filesystem::path location, std::unique_ptr<SqliteDatabase> database);

  std::filesystem::path databaseFile_;
  platform::Logger logger_;
  std::mutex mutex_;  // the connection's one queue
  std::unique_ptr<SqliteDatabase> database_;
  std::optional<SqliteStatement> query_;  // prepared at the first question
};

}  // namespace zv::localsecurity
