/*
 * Sorts SQLite result codes into the conditions callers ask about, and words errors for display.
 */
#include "base/config/database/DatabaseError.h"

#include <fmt/format.h>
#include <sqlite3.h>

namespace zv {

bool DatabaseError::isBusy() const {
  // The low byte is the primary code: SQLITE_BUSY_SNAPSHOT, 517, masks to 5, which is SQLITE_BUSY.
  return code == Code::sqlite && (sqliteCode & 0xff) == SQLITE_BUSY;
}

bool DatabaseError::isUnreadableFile() const {
  const int primary = sqliteCode & 0xff;
  return code == Code::sqlite && (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB);
}

bool DatabaseError::isGoneFromItsPath() const {
  // Compared whole, since masking would leave plain SQLITE_READONLY, which has other causes too.
  return code == Code::sqlite &&
         (sqliteCode == SQLITE_READONLY_DBMOVED || (sqliteCode & 0xff) == SQLITE_CANTOPEN);
}

std::string DatabaseError::description() const {
  switch (code) {
    case Code::sqlite:
      return fmt::format("SQLite error {}: {}", sqliteCode, message);
    case Code::unreadableRow:
      return "A stored row could not be read: " + message;
    case Code::fileSystem:
      return message;
  }
  return message;
}

}  // namespace zv
