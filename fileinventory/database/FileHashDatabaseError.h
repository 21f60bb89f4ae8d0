#pragma once

#include <optional>
#include <string>

#include "base/config/database/DatabaseError.h"
#include "fileinventory/database/FileHashRecords.h"

namespace zv::fileinventory {

// Why an operation of the file hash database failed: one of its own refusals, or the database's
// or file system's error passed on.
struct FileHashDatabaseError {
  enum class Code {
    invalidArgument,     // `text`: the argument's name
    invalidFileURL,      // `text`: what was given in place of an absolute file path
    fileURLIsDirectory,  // `text`: the folder's URL text
    missingDirectory,    // `fileItem`: the item whose folder row is gone
    missingSetting,      // `text`: the setting's name
    noValidServerName,   // `text`: the base URL
    database,            // `cause`
  };

  Code code;
  std::string text;
  std::optional<FileItem> fileItem;
  std::optional<DatabaseError> cause;

  static FileHashDatabaseError invalidArgument(std::string name) {
    return {Code::invalidArgument, std::move(name), std::nullopt, std::nullopt};
  }
  static FileHashDatabaseError invalidFileURL(std::string given) {
    return {Code::invalidFileURL, std::move(given), std::nullopt, std::nullopt};
  }
  static FileHashDatabaseError fileURLIsDirectory(std::string url) {
    return {Code::fileURLIsDirectory, std::move(url), std::nullopt, std::nullopt};
  }
  static FileHashDatabaseError missingDirectory(FileItem item) {
    return {Code::missingDirectory, {}, std::move(item), std::nullopt};
  }
  static FileHashDatabaseError database(DatabaseError error) {
    return {Code::database, {}, std::nullopt, std::move(error)};
  }

  std::string description() const;
};

}  // namespace zv::fileinventory
