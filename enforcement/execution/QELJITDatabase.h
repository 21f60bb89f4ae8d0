#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/config/database/SqliteDatabase.h"
#include "enforcement/execution/jit/QELJITStore.h"
#include "platform/log/Logger.h"

namespace qel {

// The just-in-time database "JIT/jit.db" of the default agent directory, in which the
// just-in-time manager records every group membership it grants, so that a restarted service
// can end the memberships an earlier instance started. The manager is its only writer; the local
// security daemon opens it read-only to leave managed memberships alone.
//
// Tables `Users` (one row per user name ever granted) and `ManagedPids` (one row per grant, and
// one more each time the active approval is re-timed); rows are only inserted and deleted.
// `ManagedPids` carries no index: an index marks the older form of the table, whose
// `remove_on_exit` column becomes `flags` in one transaction, so an interrupted migration leaves
// the file as it was. Foreign keys are on (deleting a user deletes its rows). The file is 0600
// root in a root:root 0755 folder. Statements run one at a time; callers wait.
class QELJITDatabase final : public QELJITStore {
 public:
  struct Options {
    std::chrono::milliseconds busyTimeout{5000};
  };

  // The fixed path under the system root.
  static std::filesystem::path defaultDatabasePath();

  // Prepares the folder, opens the file (creating it root-only) and creates or migrates the
  // schema. Nothing (logged) when the file cannot be opened: the manager then runs without
  // persistence.
  static std::unique_ptr<QELJITDatabase> create(const std::filesystem::path& path, Options options);
  static std::unique_ptr<QELJITDatabase> create(const std::filesystem::path& path) {
    return create(path, Options{});
  }
  QELJITDatabase(const QELJITDatabase&) = delete;
  QELJITDatabase& operator=(const QELJITDatabase&) = delete;

  // True when the membership's row was inserted; a new row every time.
  bool addManagedEntry(const std::string& user, std::int32_t pid, const std::string& group,
                       std::int64_t flags, std::int64_t timeToRemove) override;
  // The membership's rows replaced by one in one transaction: a reader never sees it without.
  bool replaceManagedEntries(const std::string& user, std::int32_t pid, const std::string& group,
                             std::int64_t flags, std::int64_t timeToRemove) override;
  // Every row of the process.
  void deleteManagedPid(std::int32_t pid) override;
  // Every row of one membership of the process, re-timed rows included.
  void deleteManagedPid(std::int32_t pid, const std::string& user,
                        const std::string& group) override;
  // Every user and, through the cascade, every membership row.
  void deleteAllManagedEntries() override;
  // Every membership row with its user, in the order SQLite gives them.
  std::vector<QELJITStoredRow> loadRows() override;

 private:
  QELJITDatabase(std::unique_ptr<zv::SqliteDatabase> database);
  void initialize();
  bool tableExists(const char* table);
  std::expected<void, zv::DatabaseError> insertLocked(const std::string& user, std::int32_t pid,
                                                      const std::string& group, std::int64_t flags,
                                                      std::int64_t timeToRemove);
  std::expected<void, zv::DatabaseError> deleteMembershipLocked(std::int32_t pid,
                                                                const std::string& user,
                                                                const std::string& group);
  void migrateManagedPids();

  platform::Logger log_;
  std::mutex mutex_;  // the one database queue
  std::unique_ptr<zv::SqliteDatabase> database_;
};

}  // namespace qel
