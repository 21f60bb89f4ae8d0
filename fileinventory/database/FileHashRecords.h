#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "fileinventory/database/DatabaseDate.h"

namespace zv::fileinventory {

// A row of "fileDirectory": a folder that holds recorded files, under its canonical URL text.
struct FileDirectory {
  std::optional<std::int64_t> id;
  std::string path;  // FileUrl's text of the canonical folder path
  DatabaseDate lastModified;

  friend bool operator==(const FileDirectory&, const FileDirectory&) = default;
};

// A row of "fileItem": one recorded file (an application bundle counts as one file).
struct FileItem {
  std::optional<std::int64_t> id;
  std::string name;
  std::int64_t fileDirectoryId = 0;
  DatabaseDate discoveryDate;
  DatabaseDate lastModifiedDate;  // the file's last write time when it was last hashed

  friend bool operator==(const FileItem&, const FileItem&) = default;
};

// A row of "fileRights": an authorization right a file asked for.
struct FileRight {
  std::optional<std::int64_t> id;
  std::optional<std::int64_t> fileItemId;
  std::string name;
  bool notGranted = false;

  friend bool operator==(const FileRight&, const FileRight&) = default;
};

}  // namespace zv::fileinventory
