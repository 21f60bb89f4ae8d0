#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/config/database/DatabaseError.h"
#include "base/config/database/SqliteDatabase.h"

namespace qel {

// One read of the client item database, which the core daemon writes: opened read-only (never
// created, never written), waiting up to the busy time-out for the writer's locks, and inside
// one read transaction, so that every query of a reload sees the same state of the file.
class ClientItemDatabaseSession {
 public:
  ClientItemDatabaseSession(std::filesystem::path file, std::chrono::milliseconds busyTimeout);
  ~ClientItemDatabaseSession();
  ClientItemDatabaseSession(const ClientItemDatabaseSession&) = delete;
  ClientItemDatabaseSession& operator=(const ClientItemDatabaseSession&) = delete;

  const std::filesystem::path& file() const { return file_; }
  // False only when the file is known to be absent: one behind a folder this reader may not
  // search is there as far as it knows, and its opening then says why it cannot be read.
  bool fileExists() const;
  // The connection, opened on first use; the same error on every later call once it failed.
  std::expected<zv::SqliteDatabase*, zv::DatabaseError> database();
  // A read of the session failed and was reported: every later use gets the same error, and
  // its readers need not report it again.
  void failedAndReported(const zv::DatabaseError& error);
  bool failureReported() const { return failureReported_; }

 private:
  std::filesystem::path file_;
  std::chrono::milliseconds busyTimeout_;
  std::unique_ptr<zv::SqliteDatabase> database_;
  std::optional<zv::DatabaseError> failure_;
  bool inTransaction_ = false;
  bool failureReported_ = false;
};

}  // namespace qel
