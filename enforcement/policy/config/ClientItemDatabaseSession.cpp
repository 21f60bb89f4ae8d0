/*
 * Opens the database on first use, begins a transaction on it, and keeps either the connection or
 * the first error for later calls. The destructor ends the transaction.
 */
#include "enforcement/policy/config/ClientItemDatabaseSession.h"

#include <sys/stat.h>

#include <cerrno>

namespace qel {

ClientItemDatabaseSession::ClientItemDatabaseSession(std::filesystem::path file,
                                                     std::chrono::milliseconds busyTimeout)
    : file_(std::move(file)), busyTimeout_(busyTimeout) {}

ClientItemDatabaseSession::~ClientItemDatabaseSession() {
  if (database_ && inTransaction_) (void)database_->run("COMMIT");
}

bool ClientItemDatabaseSession::fileExists() const {
  struct stat status {};
  // Since lstat does not follow links, a dangling link counts as present, as does a path refused
  // with EACCES.
  return ::lstat(file_.c_str(), &status) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

std::expected<zv::SqliteDatabase*, zv::DatabaseError> ClientItemDatabaseSession::database() {
  // Checked before the connection, so that a session marked by failedAndReported stops handing out
  // a database that did open.
  if (failure_) return std::unexpected(*failure_);
  if (database_) return database_.get();
  auto opened = zv::SqliteDatabase::open(file_, zv::SqliteDatabase::Mode::readOnly, busyTimeout_);
  if (!opened) {
    failure_ = opened.error();
    return std::unexpected(*failure_);
  }
  // The shared lock is taken by the first read and held until the session ends.
  if (auto begun = (*opened)->run("BEGIN"); !begun) {
    failure_ = begun.error();
    return std::unexpected(*failure_);
  }
  inTransaction_ = true;
  database_ = std::move(*opened);
  return database_.get();
}

void ClientItemDatabaseSession::failedAndReported(const zv::DatabaseError& error) {
  if (!failure_) failure_ = error;
  failureReported_ = true;
}

}  // namespace qel
