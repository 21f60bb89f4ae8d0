/*
 * Stores the hashes and rights of files in one SQLite database, where a folder row owns item rows
 * and an item row owns its hashes and rights. Public operations take lock_ around their database
 * work, and the helpers beneath them expect it to be held. Updating hashes has two halves:
 * digestsOf() reads the file without the lock, then storeDigests() or recordHashes() writes the
 * result in a transaction. The helpers report a DatabaseError, which is wrapped in a
 * FileHashDatabaseError on the way out.
 */
#include "fileinventory/database/FileHashDatabase.h"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "base/config/database/DatabaseFile.h"
#include "base/config/util/FileQueries.h"
#include "fileinventory/FileInventoryLog.h"
#include "fileinventory/database/FileHashSchema.h"
#include "fileinventory/database/FileUrl.h"
#include "fileinventory/hashing/DirectoryHasher.h"

namespace zv::fileinventory {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFolderName = "FileInventory";
constexpr std::string_view kFileSuffix = "_FIH.11.2.db";
// How long SQLite retries while another connection holds a conflicting lock before a statement
// fails as busy.
constexpr std::chrono::seconds kBusyTimeout{10};
// The most digests one statement asks for; longer lists are asked for in parts.
constexpr std::size_t kHashesPerQuery = 500;

// Should a path have more than one row, the lowest id wins, so repeated lookups agree on the
// folder.
constexpr std::string_view kSelectDirectoryId =
    "SELECT id FROM fileDirectory WHERE path = ? ORDER BY id LIMIT 1";
constexpr std::string_view kSelectDirectory =
    "SELECT id, path, lastModified FROM fileDirectory WHERE id = ?";
constexpr std::string_view kInsertDirectory =
    "INSERT INTO fileDirectory (path, lastModified) VALUES (?, ?)";
// The names carry their table because this list is used in a join with fileHash, which has an id
// column as well. The order must stay that of the other item queries, since itemOf() reads columns
// by position.
constexpr std::string_view kItemColumns =
    "fileItem.id, fileItem.name, fileItem.fileDirectoryId, fileItem.discoveryDate, "
    "fileItem.lastModifiedDate";
constexpr std::string_view kSelectItemByName =
    "SELECT id, name, fileDirectoryId, discoveryDate, lastModifiedDate FROM fileItem "
    "WHERE fileDirectoryId = ? AND name = ? ORDER BY id LIMIT 1";
constexpr std::string_view kSelectAllItems =
    "SELECT id, name, fileDirectoryId, discoveryDate, lastModifiedDate FROM fileItem";
// An item with whether it has a hash.
constexpr std::string_view kSelectItemByNameHashed =
    "SELECT id, name, fileDirectoryId, discoveryDate, lastModifiedDate, "
    "EXISTS (SELECT 1 FROM fileHash WHERE fileItemId = fileItem.id) FROM fileItem "
    "WHERE fileDirectoryId = ? AND name = ? ORDER BY id LIMIT 1";
constexpr std::string_view kItemExists = "SELECT 1 FROM fileItem WHERE id = ?";
constexpr std::string_view kInsertItem =
    "INSERT INTO fileItem (name, discoveryDate, lastModifiedDate, fileDirectoryId) "
    "VALUES (?, ?, ?, ?)";
constexpr std::string_view kUpdateItem =
    "UPDATE fileItem SET name = ?, discoveryDate = ?, lastModifiedDate = ?, fileDirectoryId = ? "
    "WHERE id = ?";
constexpr std::string_view kDeleteItem = "DELETE FROM fileItem WHERE id = ?";
constexpr std::string_view kSelectHashes =
    "SELECT id, fileItemId, algorithmId, hashBase64 FROM fileHash WHERE fileItemId = ?";
// Asks for both ids, so a hash row that belongs to another item counts as not found.
constexpr std::string_view kSelectOwnHash =
    "SELECT 1 FROM fileHash WHERE id = ? AND fileItemId = ?";
constexpr std::string_view kUpdateHash =
    "UPDATE fileHash SET algorithmId = ?, hashBase64 = ?, fileItemId = ? WHERE id = ?";
constexpr std::string_view kInsertHash =
    "INSERT INTO fileHash (algorithmId, hashBase64, fileItemId) VALUES (?, ?, ?)";
constexpr std::string_view kSelectRights =
    "SELECT id, fileItemId, name, notGranted FROM fileRights WHERE fileItemId = ?";
constexpr std::string_view kDeleteRights = "DELETE FROM fileRights WHERE fileItemId = ?";
// The conflict clause needs a unique constraint on (fileItemId, name). A repeated right changes
// notGranted in its row and adds no second one, which is why the flag is bound twice.
constexpr std::string_view kUpsertRight =
    "INSERT INTO fileRights (fileItemId, name, notGranted) VALUES (?, ?, ?)\n"
    "ON CONFLICT(fileItemId, name) DO UPDATE SET notGranted = ?";

// Turns the result of an inner helper into that of a public operation. A void result has no value
// to move out, hence the compile-time branch.
template <typename T>
FileHashDatabaseResult<T> passOn(std::expected<T, DatabaseError> result) {
  if (!result) return std::unexpected(FileHashDatabaseError::database(std::move(result.error())));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

// The path without a trailing "/", split into its folder and name.
struct SplitPath {
  fs::path folder;
  std::string name;
};
// "/a/b/" gives "/a" and "b". Without the trimming, std::filesystem would take "/a/b" as the
// parent and an empty name. A lone "/" is kept, as the loop stops at one character.
SplitPath split(const fs::path& file) {
  std::string text = file.string();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  const fs::path trimmed(text);
  return {trimmed.parent_path(), trimmed.filename().string()};
}

// Lookup and insert both use this text, so the exact comparison in kSelectDirectoryId finds the
// row again. Only the folder is made canonical; the file's name is stored as it was given.
std::string canonicalFolderUrl(const fs::path& folder) {
  return fileUrlText(FileQueries::canonicalPath(folder.string()), true);
}

std::string dateText(DatabaseDate date) { return databaseDateText(date); }

// Rounded like the stored dates, so that an unchanged file compares equal to its row.
DatabaseDate lastWriteDate(const fs::path& path) {
  return roundedToMillisecond(FileQueries::lastWriteTime(path));
}

// A date that is NULL or doesn't parse is an error that names the table. A made-up default could
// make a stale item look fresh or a fresh one stale.
std::expected<DatabaseDate, DatabaseError> dateColumn(const SqliteStatement& row, int column,
                                                      std::string_view table) {
  const auto text = row.text(column);
  const auto date = text ? parseDatabaseDate(*text) : std::nullopt;
  if (!date)
    return std::unexpected(DatabaseError::unreadableRow(std::string("A date of a ") +
                                                        std::string(table) + " row is unreadable"));
  return *date;
}

// Expects the columns id, name, folder id, discovery date and modification date at positions 0 to
// 4. Further columns may follow, as in kSelectItemByNameHashed. A missing name or folder id is
// read as empty or 0, but an unreadable date fails the row.
std::expected<FileItem, DatabaseError> itemOf(const SqliteStatement& row) {
  const auto discovered = dateColumn(row, 3, "fileItem");
  if (!discovered) return std::unexpected(discovered.error());
  const auto modified = dateColumn(row, 4, "fileItem");
  if (!modified) return std::unexpected(modified.error());
  return FileItem{row.integer(0), row.text(1).value_or(""), row.integer(2).value_or(0), *discovered,
                  *modified};
}

// Every row of a statement, each read into a record.
template <typename Record, typename Read>
std::expected<std::vector<Record>, DatabaseError> collectRows(SqliteStatement& statement,
                                                              Read read) {
  // step() yields true for a row and false at the end. The first error, from a step or from
  // reading a row, discards the records gathered so far, so a caller never takes a partial list
  // for a full one.
  std::vector<Record> records;
  for (;;) {
    auto row = statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return records;
    auto record = read(statement);
    if (!record) return std::unexpected(record.error());
    records.push_back(std::move(*record));
  }
}

std::expected<std::vector<FileItem>, DatabaseError> itemsOf(SqliteStatement& statement) {
  return collectRows<FileItem>(statement, itemOf);
}

// An algorithm that can't be decoded fails the row, and through collectRows() the whole list.
// storeHash() is more lenient and passes over such rows in its search.
std::expected<FileHash, DatabaseError> hashOf(const SqliteStatement& row) {
  const auto algorithm = HashAlgorithm::decode(row.text(2).value_or(""));
  if (!algorithm)
    return std::unexpected(DatabaseError::unreadableRow(algorithm.error().description()));
  FileHash hash(*algorithm, row.text(3).value_or(""));
  hash.id = row.integer(0);
  hash.fileItemId = row.integer(1);
  return hash;
}

// Has no failure of its own; the expected type is there because collectRows() checks each record
// for an error.
std::expected<FileRight, DatabaseError> rightOf(const SqliteStatement& row) {
  return FileRight{row.integer(0), row.integer(1), row.text(2).value_or(""),
                   row.integer(3).value_or(0) != 0};
}

// Steps once and leaves the statement on that row, so a caller can still read further columns of
// it. No row is an empty optional, which is not an error.
std::expected<std::optional<FileItem>, DatabaseError> firstItem(SqliteStatement& statement) {
  auto row = statement.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  auto item = itemOf(statement);
  if (!item) return std::unexpected(item.error());
  return std::move(*item);
}

}  // namespace

// statements_ is built from the connection, so connection_ has to be declared before it in the
// class. Destruction then runs in reverse, and the statements go before the connection they belong
// to.
FileHashDatabase::FileHashDatabase(fs::path databaseFile,
                                   std::unique_ptr<SqliteDatabase> connection)
    : databaseFile_(std::move(databaseFile)),
      logger_(fileInventoryLogger(LogCategory::fileHashDatabase)),
      connection_(std::move(connection)),
      statements_(*connection_) {}

// The server name is walked as a path and its parts are joined with dots: "srv/a//b/" becomes
// "srv.a.b". No slash is left, so the result names one file directly in the database folder. The
// platform id in front keeps the databases of different platforms apart.
std::string FileHashDatabase::fileName(const Uuid& platformId, const std::string& serverName) {
  std::string joined;
  for (const auto& component : fs::path(serverName)) {
    const auto text = component.string();
    if (text.empty() || text == "/") continue;
    if (!joined.empty()) joined += '.';
    joined += text;
  }
  return platformId.uuidString() + "." + joined + std::string(kFileSuffix);
}

FileHashDatabaseResult<std::shared_ptr<FileHashDatabase>> FileHashDatabase::open(
    const Uuid& platformId, const std::string& serverName, const fs::path& agentDirectory) {
  // A name of nothing but slashes would leave no part for fileName() to join, and the file would
  // not say which server it belongs to.
  if (serverName.empty() || serverName.find_first_not_of('/') == std::string::npos)
    return std::unexpected(FileHashDatabaseError::invalidArgument("serverName"));
  if (!agentDirectory.is_absolute())
    return std::unexpected(FileHashDatabaseError::invalidArgument("agentDirectory"));
  const auto folder = agentDirectory / kFolderName;
  if (auto prepared = DatabaseFile::prepareFolder(folder, 0700); !prepared)
    return std::unexpected(FileHashDatabaseError::database(prepared.error()));
  const auto file = folder / fileName(platformId, serverName);
  if (auto created = DatabaseFile::createIfMissing(file); !created)
    return std::unexpected(FileHashDatabaseError::database(created.error()));
  if (auto restricted = DatabaseFile::restrictToRoot(file); !restricted)
    return std::unexpected(FileHashDatabaseError::database(restricted.error()));
  // The file is created and restricted before SQLite opens it. SQLite gives the write-ahead log
  // and shared-memory files the permissions of the main file, so they follow the restriction too.
  auto connection = SqliteDatabase::open(file, SqliteDatabase::Mode::readWrite, kBusyTimeout);
  if (!connection) return std::unexpected(FileHashDatabaseError::database(connection.error()));
  auto& database = **connection;
  // Cascading deletes rely on foreign keys; only this daemon opens the file, so a write-ahead
  // log that is synced at checkpoints loses at most the last transactions in a power cut,
  // never the file. A first scan adds to the hash and path indexes at random places, so the
  // page cache holds 8 MiB of them rather than SQLite's 2 MiB.
  for (const auto* pragma : {"PRAGMA foreign_keys = ON", "PRAGMA journal_mode = WAL",
                             "PRAGMA synchronous = NORMAL", "PRAGMA cache_size = -8192"})
    if (auto set = database.run(pragma); !set)
      return std::unexpected(FileHashDatabaseError::database(set.error()));
  if (auto migrated = FileHashSchema::migrate(database); !migrated)
    return std::unexpected(FileHashDatabaseError::database(migrated.error()));
  return std::shared_ptr<FileHashDatabase>(new FileHashDatabase(file, std::move(*connection)));
}

// --- lookups, each with `lock_` held

std::expected<std::optional<std::int64_t>, DatabaseError> FileHashDatabase::directoryId(
    const fs::path& folder) {
  // The cache holds one folder, keyed by the path as given. A run of files from the same folder
  // therefore saves the query and also the canonical path lookup.
  if (lastFolder_ && lastFolder_->first == folder.native()) return lastFolder_->second;
  auto id = statements_.integerValue(kSelectDirectoryId, {canonicalFolderUrl(folder)});
  // A folder without a row is remembered as well: a first scan asks for each file of a new
  // folder, and only fileItemLocked() makes the row (and sets this entry).
  if (id) lastFolder_.emplace(folder.native(), *id);
  return id;
}

// Only looks up: an unknown folder ends the search with an empty optional and makes no row.
// fileItemLocked() is the counterpart that makes what is missing.
std::expected<std::optional<FileItem>, DatabaseError> FileHashDatabase::existingFileItem(
    const fs::path& file) {
  const auto [folder, name] = split(file);
  const auto folderId = directoryId(folder);
  if (!folderId) return std::unexpected(folderId.error());
  if (!*folderId) return std::nullopt;
  auto statement = statements_.use(kSelectItemByName, {**folderId, name});
  if (!statement) return std::unexpected(statement.error());
  return firstItem(**statement);
}

// An item that was never stored has no id and needs no query.
std::expected<bool, DatabaseError> FileHashDatabase::itemRowExists(
    const std::optional<std::int64_t>& id) {
  if (!id) return false;
  auto found = statements_.integerValue(kItemExists, {*id});
  if (!found) return std::unexpected(found.error());
  return found->has_value();
}

std::expected<std::optional<FileDirectory>, DatabaseError> FileHashDatabase::directoryRow(
    std::int64_t id) {
  auto statement = statements_.use(kSelectDirectory, {id});
  if (!statement) return std::unexpected(statement.error());
  auto row = (*statement)->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  const auto modified = dateColumn(**statement, 2, "fileDirectory");
  if (!modified) return std::unexpected(modified.error());
  return FileDirectory{(*statement)->integer(0), (*statement)->text(1).value_or(""), *modified};
}

// Finds the item of a path or makes it, with the folder's row first because the item refers to it.
// An item found keeps its stored dates; discoveryDate and lastModified are used only for a new
// row. Since up to two rows are inserted, callers run it inside a write transaction.
std::expected<FileItem, DatabaseError> FileHashDatabase::fileItemLocked(
    const fs::path& file, Clock::time_point discoveryDate, bool* made,
    std::optional<DatabaseDate> lastModified) {
  const auto [folder, name] = split(file);
  auto folderId = directoryId(folder);
  if (!folderId) return std::unexpected(folderId.error());
  if (!*folderId) {
    if (auto inserted = statements_.run(
            kInsertDirectory, {canonicalFolderUrl(folder), dateText(lastWriteDate(folder))});
        !inserted)
      return std::unexpected(inserted.error());
    *folderId = connection_->lastInsertRowId();
    // Replaces the remembered "no row" for this folder; otherwise the next file in it would insert
    // the folder again.
    lastFolder_.emplace(folder.native(), *folderId);
  }
  {
    // The block limits the use of this select, so it is over before the insert below runs.
    auto statement = statements_.use(kSelectItemByName, {**folderId, name});
    if (!statement) return std::unexpected(statement.error());
    auto found = firstItem(**statement);
    if (!found) return std::unexpected(found.error());
    if (*found) return std::move(**found);
  }
  // A caller that has hashed the file passes the date taken before reading. Asking the file system
  // again here could pair old hashes with a newer date.
  FileItem item{std::nullopt, name, **folderId, roundedToMillisecond(discoveryDate),
                lastModified ? *lastModified : lastWriteDate(file)};
  if (auto inserted = insertItem(item); !inserted) return std::unexpected(inserted.error());
  // Set only for a new row, and left untouched for an item that was found, so the caller must
  // start it at false.
  if (made) *made = true;
  return item;
}

// Updates the item's row by id, or inserts one if the item has no id or its row is gone. In the
// second case item.id changes, and the caller must go on with the new id.
std::expected<void, DatabaseError> FileHashDatabase::saveItem(FileItem& item) {
  auto exists = itemRowExists(item.id);
  if (!exists) return std::unexpected(exists.error());
  if (*exists)
    return statements_.run(
        kUpdateItem, {item.name, dateText(item.discoveryDate), dateText(item.lastModifiedDate),
                      item.fileDirectoryId, *item.id});
  // A row that is gone is made again under a new id: ids are never handed out twice.
  return insertItem(item);
}

// The new id is written back into the item, and hashes saved afterwards refer to it. On failure
// the item keeps the id it had.
std::expected<void, DatabaseError> FileHashDatabase::insertItem(FileItem& item) {
  if (auto inserted =
          statements_.run(kInsertItem, {item.name, dateText(item.discoveryDate),
                                        dateText(item.lastModifiedDate), item.fileDirectoryId});
      !inserted)
    return inserted;
  item.id = connection_->lastInsertRowId();
  return {};
}

// Tries three places in turn: the hash's own row if it belongs to this item, then the item's row
// for the same algorithm, then a new row. Storing a second digest of one algorithm thus replaces
// the first. The hash leaves with the id of the row it ended up in, whatever id it came with.
std::expected<void, DatabaseError> FileHashDatabase::storeHash(FileHash& hash, const FileItem& item,
                                                               bool newItem) {
  if (!item.id)
    return std::unexpected(DatabaseError::unreadableRow("A hash needs a stored file item"));
  // A hash's own row is updated only when it belongs to this item: an id from elsewhere (the
  // sender's database) must never overwrite another file's digest.
  if (hash.id) {
    auto own = statements_.integerValue(kSelectOwnHash, {*hash.id, *item.id});
    if (!own) return std::unexpected(own.error());
    if (*own) {
      hash.fileItemId = item.id;
      return statements_.run(kUpdateHash,
                             {hash.algorithmId.encode(), hash.hashBase64, *item.id, *hash.id});
    }
  }
  std::optional<std::int64_t> sameAlgorithm;
  // An item inserted a moment ago has no hashes yet, so the search is skipped. In a first scan
  // this saves a query for each hash.
  if (!newItem) {
    auto statement = statements_.use(kSelectHashes, {*item.id});
    if (!statement) return std::unexpected(statement.error());
    for (;;) {
      auto row = (*statement)->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      const auto algorithm = HashAlgorithm::decode((*statement)->text(2).value_or(""));
      // A row whose algorithm can't be decoded matches nothing and is passed over, so it doesn't
      // block saving a good hash.
      if (algorithm && *algorithm == hash.algorithmId) {
        sameAlgorithm = (*statement)->integer(0);
        break;
      }
    }
  }
  if (sameAlgorithm) {
    hash.id = sameAlgorithm;
    hash.fileItemId = item.id;
    return statements_.run(kUpdateHash,
                           {hash.algorithmId.encode(), hash.hashBase64, *item.id, *hash.id});
  }
  if (auto inserted =
          statements_.run(kInsertHash, {hash.algorithmId.encode(), hash.hashBase64, *item.id});
      !inserted)
    return inserted;
  hash.id = connection_->lastInsertRowId();
  hash.fileItemId = item.id;
  return {};
}

// --- operations

namespace {

// Only a regular file or an application bundle can be current: hashes describe a regular
// file's bytes, not whatever stands at the path now (a FIFO, a device). Nothing when the
// database is to be asked.
std::optional<FileHashDatabaseResult<FileHashDatabase::Freshness>> pathAnswer(
    const fs::path& file, const FileStatus& status) {
  if (!file.is_absolute())
    return std::unexpected(FileHashDatabaseError::invalidFileURL(file.string()));
  // Must come before the directory check: an application bundle can be a directory, and it would
  // be refused there.
  if (status.applicationBundle) return std::nullopt;
  if (status.directory)
    return std::unexpected(
        FileHashDatabaseError::fileURLIsDirectory(fileUrlText(file.string(), true)));
  // Anything else, including a device or a FIFO, is answered as having no current hashes, without
  // an error and without asking the database.
  if (!status.regularFile) return FileHashDatabase::Freshness{};
  return std::nullopt;
}

}  // namespace

FileHashDatabaseResult<FileHashDatabase::Freshness> FileHashDatabase::containsHashes(
    const fs::path& file, Clock::time_point laterThan) {
  return containsHashes(file, fileStatus(file), laterThan);
}

FileHashDatabaseResult<FileHashDatabase::Freshness> FileHashDatabase::containsHashes(
    const fs::path& file, const FileStatus& status, Clock::time_point laterThan) {
  // Settles relative paths, plain directories and special files before the lock is taken.
  if (auto answer = pathAnswer(file, status)) return std::move(*answer);
  const auto [folder, name] = split(file);
  std::lock_guard lock(lock_);
  const auto folderId = directoryId(folder);
  if (!folderId) return std::unexpected(FileHashDatabaseError::database(folderId.error()));
  if (!*folderId) return Freshness{};
  auto statement = statements_.use(kSelectItemByNameHashed, {**folderId, name});
  if (!statement) return std::unexpected(FileHashDatabaseError::database(statement.error()));
  auto item = firstItem(**statement);
  if (!item) return std::unexpected(FileHashDatabaseError::database(item.error()));
  // Both sides are whole milliseconds, so equal dates count as fresh. With a stored date ending in
  // .124, a live time of .1236 rounds to .124 and the item is current, while .1246 rounds to .125
  // and it is not.
  if (!*item || (*item)->lastModifiedDate < roundedToMillisecond(laterThan)) return Freshness{};
  // Column 5 is the EXISTS result of the row firstItem() stopped on, so it must be read before the
  // statement is stepped again. An item that is fresh but has no hash is still returned, with the
  // flag false.
  const bool hashed = (*statement)->integer(5).value_or(0) != 0;
  return Freshness{hashed, std::move(*item)};
}

FileHashDatabaseResult<FileItem> FileHashDatabase::fileItem(const fs::path& file,
                                                            Clock::time_point discoveryDate) {
  // A bundle may have an item although it is a directory; any other directory is refused before
  // the lock is taken.
  if (!FileQueries::isApplicationBundle(file) && FileQueries::isDirectory(file))
    return std::unexpected(
        FileHashDatabaseError::fileURLIsDirectory(fileUrlText(file.string(), true)));
  std::lock_guard lock(lock_);
  return passOn(writeTransaction([&] { return fileItemLocked(file, discoveryDate); }));
}

FileHashDatabaseResult<std::vector<FileItem>> FileHashDatabase::fileItems(
    const std::vector<std::string>& hashes) {
  if (hashes.empty()) {
    logger_.error("Error: no hashes provided to FileHashDatabase.{}", "fileItems(hashes:)");
    return std::vector<FileItem>{};
  }
  // A server's list may name a hash many times; each is looked up once.
  std::vector<std::string_view> unique;
  // The set and the list hold views into the caller's strings, which spares copies and stays valid
  // because hashes outlives both.
  std::unordered_set<std::string_view> seen;
  for (const auto& hash : hashes)
    if (seen.insert(hash).second) unique.push_back(hash);
  std::lock_guard lock(lock_);
  std::vector<FileItem> items;
  // 1200 distinct digests are asked for in parts of 500, 500 and 200.
  for (std::size_t first = 0; first < unique.size(); first += kHashesPerQuery) {
    const auto count = std::min(kHashesPerQuery, unique.size() - first);
    // The join yields a row per matching hash, so an item stored with two of the listed digests
    // comes back twice. The text varies with the size of the part, so it is prepared directly and
    // not through statements_.
    std::string sql = "SELECT " + std::string(kItemColumns) +
                      " FROM fileItem JOIN fileHash ON fileHash.fileItemId = fileItem.id "
                      "WHERE fileHash.hashBase64 IN (?";
    for (std::size_t i = 1; i < count; ++i) sql += ", ?";
    sql += ")";
    auto statement = connection_->prepare(sql);
    if (!statement) return std::unexpected(FileHashDatabaseError::database(statement.error()));
    // SQLite numbers its parameters from 1, hence i + 1 for the digest at index i of this part.
    for (std::size_t i = 0; i < count; ++i)
      if (auto bound = statement->bind(static_cast<int>(i + 1), std::string(unique[first + i]));
          !bound)
        return std::unexpected(FileHashDatabaseError::database(bound.error()));
    auto part = itemsOf(*statement);
    if (!part) return std::unexpected(FileHashDatabaseError::database(part.error()));
    std::move(part->begin(), part->end(), std::back_inserter(items));
  }
  return items;
}

FileHashDatabaseResult<std::vector<FileItem>> FileHashDatabase::allFiles() {
  std::lock_guard lock(lock_);
  auto statement = statements_.use(kSelectAllItems);
  if (!statement) return std::unexpected(FileHashDatabaseError::database(statement.error()));
  return passOn(itemsOf(**statement));
}

FileHashDatabaseResult<std::optional<FileDirectory>> FileHashDatabase::fileDirectory(
    std::int64_t id) {
  std::lock_guard lock(lock_);
  return passOn(directoryRow(id));
}

FileHashDatabaseResult<std::optional<FileDirectory>> FileHashDatabase::fileDirectory(
    const FileItem& item) {
  return fileDirectory(item.fileDirectoryId);
}

// Joins the stored folder and the item's name back into a path. It takes no lock itself because
// fileDirectory() does. A folder row that is gone is an error here, whereas fileDirectory()
// reports it as an empty optional.
FileHashDatabaseResult<fs::path> FileHashDatabase::url(const FileItem& item) {
  auto directory = fileDirectory(item);
  if (!directory) return std::unexpected(directory.error());
  if (!*directory) return std::unexpected(FileHashDatabaseError::missingDirectory(item));
  const auto folder = filePathOfUrl((*directory)->path);
  if (!folder)
    return std::unexpected(FileHashDatabaseError::database(DatabaseError::unreadableRow(
        "The path of fileDirectory row " + std::to_string((*directory)->id.value_or(0)) +
        " is no file URL")));
  return fs::path(*folder) / item.name;
}

// Shared by hashes() and rights(), which differ only in the query and in how a row is read. An
// item that was never stored gives an empty list without a query.
template <typename Record, typename Read>
FileHashDatabaseResult<std::vector<Record>> FileHashDatabase::rowsOfItem(const FileItem& item,
                                                                         std::string_view sql,
                                                                         Read read) {
  // An item whose row is gone has no rows left either: they go with it.
  if (!item.id) return std::vector<Record>{};
  std::lock_guard lock(lock_);
  auto statement = statements_.use(sql, {*item.id});
  if (!statement) return std::unexpected(FileHashDatabaseError::database(statement.error()));
  return passOn(collectRows<Record>(**statement, read));
}

FileHashDatabaseResult<std::vector<FileHash>> FileHashDatabase::hashes(const FileItem& item) {
  return rowsOfItem<FileHash>(item, kSelectHashes, hashOf);
}

FileHashDatabaseResult<std::vector<FileRight>> FileHashDatabase::rights(const FileItem& item) {
  return rowsOfItem<FileRight>(item, kSelectRights, rightOf);
}

// Reads and hashes the file without touching the database or its lock, so a large file doesn't
// hold up other requests. The caller passes the status it has already taken, and an open stream if
// the bytes should come from that and not from the path.
FileHashDatabaseResult<FileHashDatabase::FileDigests> FileHashDatabase::digestsOf(
    const fs::path& file, const FileStatus& status, std::optional<bool> isAppBundle,
    Clock::time_point discoveryDate, const HashAlgorithmProvider& provider,
    FileInputStream* contents) const {
  // The caller's word on whether this is a bundle overrides the status. A directory said not to be
  // a bundle is refused, even if the status takes it for one.
  const bool bundle = isAppBundle.value_or(status.applicationBundle);
  if (status.directory && !bundle)
    return std::unexpected(
        FileHashDatabaseError::fileURLIsDirectory(fileUrlText(file.string(), true)));
  // The date comes first: a file changed while it is read is found newer than its hashes.
  FileDigests digests{file, roundedToMillisecond(status.lastWrite), {}, discoveryDate};
  // A regular file marked as a bundle is hashed as the file it is.
  if (status.directory)
    digests.hashes = DirectoryHasher(file, {}, provider).computeHashes();
  else
    digests.hashes =
        contents ? provider.allHashesOfFile(*contents) : provider.allHashesOfFile(file);
  return digests;
}

// Writes one file's digests as part of the caller's transaction. With target.item the given item
// is used as it stands; otherwise the item is found by path or made.
std::expected<FileHashDatabase::RecordedFile, DatabaseError> FileHashDatabase::storeDigestsLocked(
    const FileDigests& digests, const Target& target) {
  RecordedFile recorded;
  bool made = false;
  if (target.item) {
    recorded.item = *target.item;
  } else {
    auto found = fileItemLocked(digests.file, digests.discoveryDate, &made, digests.lastModified);
    if (!found) return std::unexpected(found.error());
    recorded.item = std::move(*found);
  }
  // An item that was merely found keeps its date and rights unless refreshFoundItem asks for more;
  // a given item always goes through this step.
  if (target.item || target.refreshFoundItem) {
    // An item without an id, or one made just now, has no rights to delete.
    if (target.dropRights && recorded.item.id && !made)
      if (auto dropped = statements_.run(kDeleteRights, {*recorded.item.id}); !dropped)
        return std::unexpected(dropped.error());
    // An unchanged date saves the write. A new item already carries this date, as it was passed to
    // fileItemLocked(), so it isn't written twice. An item without an id must be saved in any
    // case, because storeHash() refuses it.
    if (recorded.item.lastModifiedDate != digests.lastModified || !recorded.item.id) {
      recorded.item.lastModifiedDate = digests.lastModified;
      if (auto saved = saveItem(recorded.item); !saved) return std::unexpected(saved.error());
    }
  }
  // The hashes start without an id, so storeHash() matches them by algorithm and replaces earlier
  // digests in place.
  for (const auto& [algorithm, text] : digests.hashes) {
    FileHash hash(algorithm, text);
    if (auto saved = storeHash(hash, recorded.item, made); !saved)
      return std::unexpected(saved.error());
    recorded.hashes.push_back(std::move(hash));
  }
  return recorded;
}

FileHashDatabaseResult<FileHashDatabase::RecordedFile> FileHashDatabase::storeDigests(
    const FileDigests& digests, const Target& target) {
  // With no digests the stored rows stay as they are, and the caller gets an empty record, not an
  // error.
  if (digests.hashes.empty()) return RecordedFile{};
  std::lock_guard lock(lock_);
  return passOn(writeTransaction([&] { return storeDigestsLocked(digests, target); }));
}

FileHashDatabaseResult<std::vector<FileHash>> FileHashDatabase::updateHashes(
    const fs::path& file, std::optional<bool> isAppBundle, std::optional<FileItem> item,
    const HashAlgorithmProvider& hashAlgorithmProvider) {
  auto digests =
      digestsOf(file, fileStatus(file), isAppBundle, Clock::now(), hashAlgorithmProvider);
  if (!digests) return std::unexpected(digests.error());
  // With an item, its rights go with the old hashes; a stored item found here keeps its dates.
  const bool given = item.has_value();
  auto recorded = storeDigests(*digests, {.item = std::move(item), .dropRights = given});
  if (!recorded) return std::unexpected(recorded.error());
  return std::move(recorded->hashes);
}

// The path comes from the database through url(), so the item's folder row must still exist. That
// lookup and the later write each take the lock for themselves, with the hashing in between
// outside it.
FileHashDatabaseResult<std::vector<FileHash>> FileHashDatabase::updateHashes(
    const FileItem& item, std::optional<bool> isAppBundle,
    const HashAlgorithmProvider& hashAlgorithmProvider) {
  auto file = url(item);
  if (!file) return std::unexpected(file.error());
  auto digests =
      digestsOf(*file, fileStatus(*file), isAppBundle, Clock::now(), hashAlgorithmProvider);
  if (!digests) return std::unexpected(digests.error());
  auto recorded = storeDigests(*digests, {.item = item});
  if (!recorded) return std::unexpected(recorded.error());
  return std::move(recorded->hashes);
}

// Stores a batch in one transaction, which costs one commit and not one for each file. An error in
// any file ends the loop and is returned for the whole batch.
FileHashDatabaseResult<std::vector<FileHashDatabase::RecordedFile>> FileHashDatabase::recordHashes(
    const std::vector<FileDigests>& files) {
  std::lock_guard lock(lock_);
  return passOn(writeTransaction([&]() -> std::expected<std::vector<RecordedFile>, DatabaseError> {
    std::vector<RecordedFile> recorded;
    for (const auto& digests : files) {
      // Files without digests are left out of the result, so its positions need not match the
      // input: three files of which the second has no digests give two records.
      if (digests.hashes.empty()) continue;
      auto stored = storeDigestsLocked(digests, {.dropRights = true, .refreshFoundItem = true});
      if (!stored) return std::unexpected(stored.error());
      recorded.push_back(std::move(*stored));
    }
    return recorded;
  }));
}

FileHashDatabaseResult<void> FileHashDatabase::update(FileHash& hash, const FileItem& item) {
  std::lock_guard lock(lock_);
  // storeHash() sets the ids before its statement has run. Working on a copy leaves the caller's
  // hash unchanged when the write fails.
  FileHash stored = hash;
  auto saved = writeTransaction([&] { return storeHash(stored, item); });
  if (!saved) return std::unexpected(FileHashDatabaseError::database(saved.error()));
  hash = std::move(stored);
  return {};
}

// Events are applied in order, so for a name that occurs twice the later one stands. Rights that
// no event names stay as they are. An item without an id is passed over as a success.
FileHashDatabaseResult<void> FileHashDatabase::updateRights(
    const FileItem& item, const std::vector<RightEvent>& rightEvents) {
  if (!item.id || rightEvents.empty()) return {};
  std::lock_guard lock(lock_);
  return passOn(writeTransaction([&]() -> std::expected<void, DatabaseError> {
    for (const auto& event : rightEvents) {
      const std::int64_t notGranted = event.notGranted ? 1 : 0;
      if (auto written =
              statements_.run(kUpsertRight, {*item.id, event.name, notGranted, notGranted});
          !written)
        return written;
    }
    return {};
  }));
}

// The item's hashes and rights go with its row through the cascading foreign keys; the folder row
// stays. An item that was never stored is no error.
FileHashDatabaseResult<void> FileHashDatabase::remove(const FileItem& item) {
  if (!item.id) return {};
  std::lock_guard lock(lock_);
  return passOn(writeTransaction([&] { return statements_.run(kDeleteItem, {*item.id}); }));
}

// Opens one transaction around the lookups that follow, so they don't each begin and end their
// own. It belongs together with releaseReads().
void FileHashDatabase::holdReads() {
  std::lock_guard lock(lock_);
  // When a transaction is already open, the flag stays as it is, so releaseReads() will not commit
  // one that was not begun here.
  if (readsHeld_ || connection_->inTransaction()) return;
  // A failed BEGIN leaves each statement to its own transaction, as before.
  readsHeld_ = statements_.run("BEGIN").has_value();
}

void FileHashDatabase::releaseReads() {
  std::lock_guard lock(lock_);
  releaseReadsLocked();
}

// Expects lock_ to be held. The flag is cleared before the commit, so a second call does nothing.
void FileHashDatabase::releaseReadsLocked() {
  if (!std::exchange(readsHeld_, false)) return;
  // SQLite can roll a transaction back by itself after some errors, and a COMMIT would then fail
  // for want of one.
  if (connection_->inTransaction()) (void)statements_.run("COMMIT");
}

// Finds and deletes in one transaction under one lock. The result tells whether there was an item:
// false means the path had no row, which is not an error.
FileHashDatabaseResult<bool> FileHashDatabase::remove(const fs::path& file) {
  std::lock_guard lock(lock_);
  return passOn(writeTransaction([&]() -> std::expected<bool, DatabaseError> {
    auto item = existingFileItem(file);
    if (!item) return std::unexpected(item.error());
    if (!*item) return false;
    if (auto deleted = statements_.run(kDeleteItem, {*(*item)->id}); !deleted)
      return std::unexpected(deleted.error());
    return true;
  }));
}

}  // namespace zv::fileinventory
