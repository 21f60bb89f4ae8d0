/*
 * Tells files apart by device and inode, so that a database swapped under open connections is
 * noticed and old logs do not meet a new file. Room is made before a database is opened at a path;
 * the identities are taken after a connection has read it, and the path is later compared with
 * that record. Each look uses lstat, so a symbolic link counts as itself and not as its target.
 */
#include "base/config/database/DatabaseFilesInUse.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "base/config/database/DatabaseFile.h"
#include "platform/files/AtomicFile.h"

namespace zv {
namespace {

// What was at the database's name and is not the database: "<file>.replaced" (then "-2" ...).
constexpr std::string_view kReplacedLabel = "replaced";
// The logs SQLite keeps beside a database.
constexpr std::array<std::string_view, 3> kCompanionSuffixes{"-wal", "-shm", "-journal"};

// The suffix joins the name itself, where operator/ would start a new path component: "a.db" gives
// "a.db-wal".
std::filesystem::path companionOf(const std::filesystem::path& file, std::string_view suffix) {
  auto companion = file;
  companion += suffix;
  return companion;
}

std::expected<std::filesystem::path, std::string> moveAside(const std::filesystem::path& path) {
  auto moved = platform::moveAside(path, kReplacedLabel);
  if (!moved)
    return std::unexpected("Could not move aside " + path.string() + ": " +
                           moved.error().message());
  return *moved;
}

}  // namespace

DatabaseFilesInUse::AtPath DatabaseFilesInUse::whatIsAt(const std::filesystem::path& file) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) return AtPath::nothing;
  return S_ISREG(info.st_mode) ? AtPath::file : AtPath::other;
}

std::optional<DatabaseFilesInUse::Identity> DatabaseFilesInUse::identityAt(
    const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return Identity{info.st_dev, info.st_ino};
}

std::expected<std::optional<std::filesystem::path>, std::string> DatabaseFilesInUse::makeRoom(
    const std::filesystem::path& file, const DatabaseFilesInUse* gone) {
  const auto found = whatIsAt(file);
  std::optional<std::filesystem::path> aside;
  if (found == AtPath::other) {
    auto moved = moveAside(file);
    if (!moved) return std::unexpected(moved.error());
    aside = *moved;
  }
  // `found` is what was at the name before any move, so after a link or folder went aside every
  // log present goes too.
  for (const auto suffix : kCompanionSuffixes) {
    const auto companion = companionOf(file, suffix);
    const auto identity = identityAt(companion);
    if (!identity) continue;
    // Logs are matched by identity, not by name: a "-wal" that another process made for the new
    // file has another inode and stays. With `gone` null, no log matches.
    const bool belongsToGone =
        gone && std::ranges::find(gone->logs_, *identity) != gone->logs_.end();
    if (found == AtPath::file && !belongsToGone) continue;
    auto moved = moveAside(companion);
    if (!moved) return std::unexpected(moved.error());
    (void)DatabaseFile::restrictToRoot(*moved);
  }
  return aside;
}

std::expected<DatabaseFilesInUse, std::string> DatabaseFilesInUse::taken(
    const std::filesystem::path& file) {
  const auto identity = identityAt(file);
  if (whatIsAt(file) != AtPath::file || !identity)
    return std::unexpected("No file is at " + file.string() + " after it was opened");
  std::vector<Identity> logs;
  // A log that does not exist is left out, so the list holds from zero to three identities.
  for (const auto suffix : kCompanionSuffixes)
    if (const auto log = identityAt(companionOf(file, suffix))) logs.push_back(*log);
  return DatabaseFilesInUse(file, *identity, std::move(logs));
}

bool DatabaseFilesInUse::stillAtPath() const {
  struct stat info {};
  return ::lstat(path_.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         Identity{info.st_dev, info.st_ino} == file_;
}

}  // namespace zv
