#pragma once

#include <string>

namespace zv {

// Why a database operation failed: SQLite refused it (its result code and message), a stored
// row could not become its record, or the file system refused the database's file or folder.
struct DatabaseError {
  enum class Code { sqlite, unreadableRow, fileSystem };

  Code code;
  int sqliteCode = 0;  // SQLite's primary result code, for Code::sqlite
  std::string message;

  static DatabaseError sqlite(int resultCode, std::string message) {
    return {Code::sqlite, resultCode, std::move(message)};
  }
  static DatabaseError unreadableRow(std::string message) {
    return {Code::unreadableRow, 0, std::move(message)};
  }
  static DatabaseError fileSystem(std::string message) {
    return {Code::fileSystem, 0, std::move(message)};
  }

  // Another connection held a lock past the busy time-out.
  bool isBusy() const;
  // The file is no database, or its contents are damaged: reading it again will not help.
  bool isUnreadableFile() const;
  // The connection's file is no longer where it was opened (deleted or replaced under it), or
  // what is at the path cannot be opened as a file at all (a folder, a link).
  bool isGoneFromItsPath() const;
  std::string description() const;
};

}  // namespace zv
