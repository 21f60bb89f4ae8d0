#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zv {

// The files a database's connections have open, told by device and inode: the database and the
// logs SQLite keeps beside it. Root can delete or replace the database under open connections,
// which SQLite never notices: it goes on with the file nobody reaches any more, while another
// process opens the one at the path. Comparing the path with what is open tells it; opening the
// file at the path again first moves aside what must not be opened with it.
class DatabaseFilesInUse {
 public:
  enum class AtPath { nothing, file, other };

  // What is at the path, a link not followed.
  static AtPath whatIsAt(const std::filesystem::path& file);

  // Makes room to open the database at the path. A link, a folder or anything else but a file
  // at its name is moved aside as it is ("<file>.replaced", then "-2" and so on), so the file
  // made in its place is never reached through a link. The logs SQLite kept beside a file that
  // is gone go aside too, since SQLite would play them back into the file now at the name: all
  // of them where no file is left there, else those of `gone` (the files let go). Where what
  // was at the name went, if anywhere.
  static std::expected<std::optional<std::filesystem::path>, std::string> makeRoom(
      const std::filesystem::path& file, const DatabaseFilesInUse* gone);

  // The files at the path, taken once a connection has read the database (its logs are open by
  // then). The folder is root's, so nothing comes between the open and this look; an error when
  // no file is there.
  static std::expected<DatabaseFilesInUse, std::string> taken(const std::filesystem::path& file);

  // Whether the file at the path is still the one open: a regular file of the same identity.
  bool stillAtPath() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
  };
  static std::optional<Identity> identityAt(const std::filesystem::path& path);

  DatabaseFilesInUse(std::filesystem::path path, Identity file, std::vector<Identity> logs)
      : path_(std::move(path)), file_(file), logs_(std::move(logs)) {}

  std::filesystem::path path_;
  Identity file_;
  std::vector<Identity> logs_;
};

}  // namespace zv
