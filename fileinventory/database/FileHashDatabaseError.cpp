/*
 * Turns a file hash database error into a message, picked by its code and filled from whichever of
 * text, fileItem or cause that code uses.
 */
#include "fileinventory/database/FileHashDatabaseError.h"

namespace zv::fileinventory {

std::string FileHashDatabaseError::description() const {
  switch (code) {
    case Code::invalidArgument:
      return "The argument \"" + text + "\" was invalid.";
    case Code::invalidFileURL:
      return "A valid file URL was expected (found \"" + text + "\").";
    case Code::fileURLIsDirectory:
      return "A file URL unexpectedly referred to a directory (\"" + text + "\").";
    case Code::missingDirectory:
      // Without an item the message still forms, with id 0 and an empty name.
      return "Could not find directory with id " +
             std::to_string(fileItem ? fileItem->fileDirectoryId : 0) +
             " in database (parent of file item with name " + (fileItem ? fileItem->name : "") +
             ").";
    case Code::missingSetting:
      return "The agent configuration setting \"" + text + "\" is missing.";
    case Code::noValidServerName:
      return "The server name could not be obtained from the agent configuration (baseUrl = " +
             text + ")";
    case Code::database:
      return cause ? cause->description() : "database error";
  }
  // Reached only when code holds a value outside the enumerators, since each case above returns.
  return "file hash database error";
}

}  // namespace zv::fileinventory
