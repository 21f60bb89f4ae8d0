/*
 * Keeps client items, new versions held beside them, ids asked for but not yet stored, client
 * passwords and the just-in-time administrator request in one SQLite file. create() comes first:
 * it opens, checks and migrates the file and records its identity, which health() later compares
 * with what lies at the path. Public methods take the mutex, and those that write do so in a
 * transaction; the private helpers they share expect both from their caller. Saving an item for
 * the first time also removes its id from the ids asked for.
 */
#include "zvcored/clientitems/ClientItemDatabase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/config/database/DatabaseFile.h"
#include "base/config/names/Constants.h"
#include "platform/io/UniqueFd.h"
#include "zvcored/clientitems/ClientItemSchema.h"
#include "zvcored/clientitems/StoredRow.h"
#include "zvcored/clientitems/StoredTime.h"

namespace zv {
namespace {

// itemFromRow reads these columns by position, 0 to 8, so a change of order here must be made
// there and in kHeldColumns too. There is no WHERE, so that callers can append their own.
constexpr const char* kItemColumns =
    "SELECT Guid, ClientGuid, TypeGuid, SubTypeGuid, ServerHash, ClientHash, Xml, LastModified, "
    "Enabled FROM ClientItem";
// The same columns in the same order as kItemColumns, so that held versions go through the same
// decoding.
constexpr const char* kHeldColumns =
    "SELECT Guid, ClientGuid, TypeGuid, SubTypeGuid, ServerHash, ClientHash, Xml, LastModified, "
    "Enabled FROM ClientItemHeldVersion";

platform::Logger databaseLogger() {
  return platform::Logger(std::string(Constants::ZVCore::bundleID), "clientitemdatabase");
}

// Lookups bind the upper-case form; the NOCASE columns match the lower-case stored text.
SqliteValue lookupKey(const Uuid& id) { return id.uuidString(); }
// Stored GUIDs are lower case.
SqliteValue storedGuid(const Uuid& id) { return id.lowercaseString(); }
// A missing id becomes SQL NULL, which no `TypeGuid = ?` lookup matches.
SqliteValue storedGuid(const std::optional<Uuid>& id) {
  return id ? storedGuid(*id) : SqliteValue(nullptr);
}
// Only a missing text becomes NULL; an empty one is stored as empty text.
SqliteValue storedText(const std::optional<std::string>& text) {
  return text ? SqliteValue(*text) : SqliteValue(nullptr);
}

// Adds the item as a row of `table`: the stored items' table, or the one of new versions held
// beside them, which has the same columns.
std::expected<void, DatabaseError> insertItem(SqliteDatabase& database, std::string_view table,
                                              const ClientItem& item) {
  // A table name cannot be bound as a parameter, so it is joined into the statement; callers pass
  // fixed names only. The values must follow the order of the column list.
  return database.run(
      "INSERT INTO " + std::string(table) +
          " (Guid, ClientGuid, TypeGuid, SubTypeGuid, ServerHash, ClientHash, Xml, LastModified, "
          "Enabled) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {storedGuid(item.itemId), storedGuid(item.clientClassId), storedGuid(item.typeId),
       storedGuid(item.subtypeId), storedText(item.serverHash), storedText(item.clientHash),
       storedText(item.xml), item.lastModifiedTimeAsMillisecondsSince1970,
       std::int64_t{item.enabled ? 1 : 0}});
}

// Decodes the current row by column position. The first column that cannot be read fails the whole
// row, and readItems then fails the whole list.
std::expected<ClientItem, DatabaseError> itemFromRow(const SqliteStatement& statement) {
  const StoredRow row(statement);
  ClientItem item;
  auto itemId = row.uuid(0);
  if (!itemId) return std::unexpected(itemId.error());
  item.itemId = *itemId;
  // Columns 1 to 3 hold the ids that may be NULL; 4 to 6 below hold the texts that may be.
  for (const auto& [column, field] : {std::pair{1, &item.clientClassId}, std::pair{2, &item.typeId},
                                      std::pair{3, &item.subtypeId}}) {
    auto value = row.optionalUuid(column);
    if (!value) return std::unexpected(value.error());
    *field = *value;
  }
  for (const auto& [column, field] :
       {std::pair{4, &item.serverHash}, std::pair{5, &item.clientHash}, std::pair{6, &item.xml}}) {
    auto value = row.optionalText(column);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  auto lastModified = row.integer(7);
  if (!lastModified) return std::unexpected(lastModified.error());
  item.lastModifiedTimeAsMillisecondsSince1970 = *lastModified;
  auto enabled = row.flag(8);
  if (!enabled) return std::unexpected(enabled.error());
  item.enabled = *enabled;
  return item;
}

// Expects Guid and LastRequested in that order, as both SELECTs on ClientItemUnknown name them.
std::expected<ClientItemUnknown, DatabaseError> unknownFromRow(const SqliteStatement& statement) {
  const StoredRow row(statement);
  auto guid = row.uuid(0);
  if (!guid) return std::unexpected(guid.error());
  auto lastRequested = row.integer(1);
  if (!lastRequested) return std::unexpected(lastRequested.error());
  return ClientItemUnknown{*guid, *lastRequested};
}

// Expects PolicyId first and ActionId second.
std::expected<ClientItemJitAdminRequest, DatabaseError> requestFromRow(
    const SqliteStatement& statement) {
  const StoredRow row(statement);
  auto policyId = row.uuid(0);
  if (!policyId) return std::unexpected(policyId.error());
  auto actionId = row.uuid(1);
  if (!actionId) return std::unexpected(actionId.error());
  return ClientItemJitAdminRequest{*policyId, *actionId};
}

// A damaged page deep inside the file would pass the opening and fail every later read of the
// rows on it; the check reads every page once.
std::expected<void, DatabaseError> checkIntegrity(SqliteDatabase& database) {
  // The argument 1 stops the check at the first problem, whose text then goes into the error.
  auto statement = database.prepare("PRAGMA quick_check(1)");
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  // An answer without a row or without text gives no verdict, which is not "ok" and so counts as a
  // failure.
  const auto verdict = *row ? statement->text(0) : std::nullopt;
  if (verdict == "ok") return {};
  return std::unexpected(DatabaseError::sqlite(
      SQLITE_CORRUPT, "The file fails its integrity check: " + verdict.value_or("no answer")));
}

// What the file's header says of it, read from the file itself: SQLite's magic, a page size,
// and at least as many pages as the header counts (a file cut short has fewer). The count is
// only kept when its stamp matches the change counter, as every writer since 2010 keeps it.
bool headerIsWhole(int fd, const struct stat& info) {
  // The header of a SQLite file is 100 bytes long; a file shorter than that fails the read below.
  std::array<unsigned char, 100> header{};
  if (::pread(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()))
    return false;
  // The length is given because the magic includes its closing zero byte, which a view made from
  // the bare literal would leave out.
  static constexpr std::string_view kMagic("SQLite format 3\0", 16);
  if (!std::equal(kMagic.begin(), kMagic.end(), header.begin())) return false;
  // Header numbers are stored with the highest byte first: the bytes 0x10 0x00 give 0x10 << 8 |
  // 0x00, which is 4096.
  const auto bigEndian = [&](std::size_t at, std::size_t bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value = value << 8 | header[at + i];
    return value;
  };
  auto pageSize = bigEndian(16, 2);
  // The two-byte field cannot hold 65536, so the format writes 1 for it.
  if (pageSize == 1) pageSize = 65536;
  // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 1000 & 999 is
  // 992 and is refused.
  if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0) return false;
  const auto changeCounter = bigEndian(24, 4);
  const auto pageCount = bigEndian(28, 4);
  // Without a matching stamp the page count says nothing about the length, so the file passes here
  // and is left to the integrity check that health() runs next.
  if (bigEndian(92, 4) != changeCounter) return true;
  // Ten pages of 4096 need at least 40960 bytes, and a longer file passes too. The product is
  // taken in 64 bits, which holds even the largest count times the largest page.
  return static_cast<std::uint64_t>(info.st_size) >= pageCount * pageSize;
}

}  // namespace

// Checks nothing itself. The connection and the identity must belong to the same file, which
// create() sees to; the object owns the connection from here on.
ClientItemDatabase::ClientItemDatabase(std::filesystem::path file,
                                       std::unique_ptr<SqliteDatabase> database,
                                       FileIdentity identity, std::chrono::milliseconds busyTimeout)
    : databaseFile_(std::move(file)),
      identity_(identity),
      busyTimeout_(busyTimeout),
      database_(std::move(database)) {}

// The order matters: folder, file, connection, permissions, integrity, schema and last the
// identity. Any failure but that of the permissions ends the call without an object.
ClientItemDatabase::Result<std::unique_ptr<ClientItemDatabase>> ClientItemDatabase::create(
    const std::filesystem::path& file, Options options) {
  const auto logger = databaseLogger();
  std::error_code error;
  // A folder that already exists is no error, and this overload reports a failure through `error`
  // instead of throwing.
  std::filesystem::create_directories(file.parent_path(), error);
  if (error)
    return std::unexpected(DatabaseError::fileSystem(
        "Could not create the folder " + file.parent_path().string() + ": " + error.message()));
  if (auto created = DatabaseFile::createIfMissing(file); !created)
    return std::unexpected(created.error());
  auto database = SqliteDatabase::open(file, SqliteDatabase::Mode::readWrite, options.busyTimeout);
  if (!database) return std::unexpected(database.error());
  // A failure here is logged and the opening goes on.
  if (auto restricted = DatabaseFile::restrictToRoot(file); !restricted)
    logger.error("Unable to set file permissions on database file {}: {}", file.string(),
                 restricted.error().description());
  // Comes before the migration, so that no schema change is written into a file that fails the
  // check.
  if (auto intact = checkIntegrity(**database); !intact) return std::unexpected(intact.error());
  if (auto migrated = ClientItemSchema::migrate(**database); !migrated)
    return std::unexpected(migrated.error());
  // The file the connection has: the folder is root's, so nothing came between opening it and
  // looking at it.
  struct stat info {};
  // Looks at the path itself without following a link, in keeping with the O_NOFOLLOW open in
  // health().
  if (::lstat(file.c_str(), &info) != 0)
    return std::unexpected(DatabaseError::fileSystem("Could not look at " + file.string() + ": " +
                                                     std::strerror(errno)));
  return std::unique_ptr<ClientItemDatabase>(new ClientItemDatabase(
      file, std::move(*database), {info.st_dev, info.st_ino}, options.busyTimeout));
}

// Goes from the cheap questions to the costly one: is it still the same file, is its header whole,
// can every page be read. The lock is held throughout, so the other methods that take it wait
// until the check is over.
ClientItemDatabase::Health ClientItemDatabase::health() {
  std::lock_guard lock(mutex_);
  // O_NONBLOCK keeps the open from waiting should a pipe lie at the path; anything but a regular
  // file is then turned away by S_ISREG.
  const platform::UniqueFd fd(
      ::open(databaseFile_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat info {};
  // A new file put at the same path has another inode and counts as gone too, because the
  // long-lived connection still has the old one open. A failure to open or examine the path gives
  // the same answer.
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      FileIdentity{info.st_dev, info.st_ino} != identity_)
    return Health::goneFromPath;
  if (!headerIsWhole(fd.get(), info)) return Health::unreadable;
  // A fresh connection reads what is at the path now, where database_ could answer from pages it
  // has already cached.
  auto fresh = SqliteDatabase::open(databaseFile_, SqliteDatabase::Mode::readOnly, busyTimeout_);
  // Both branches must have the same type, so an error of opening is wrapped as a failed check and
  // sorted by the same tests below.
  auto checked = fresh ? checkIntegrity(**fresh)
                       : std::expected<void, DatabaseError>(std::unexpected(fresh.error()));
  if (checked) return Health::usable;
  // Busy is kept apart from damage: a lock held by someone else says nothing about the file's
  // content.
  if (checked.error().isBusy()) return Health::busy;
  if (checked.error().isGoneFromItsPath()) return Health::goneFromPath;
  return Health::unreadable;
}

ClientItemDatabase::Result<void> ClientItemDatabase::copyPagesTo(
    const std::filesystem::path& file) {
  // Keeps this object's own writes out while the pages are copied.
  std::lock_guard lock(mutex_);
  return database_->copyPagesTo(file);
}

// --- reading helpers (the caller holds the lock)

ClientItemDatabase::Result<std::vector<ClientItem>> ClientItemDatabase::readItems(
    const std::string& sql, std::initializer_list<SqliteValue> values) {
  // Reads through the long-lived connection; the overload below takes any connection, which
  // clientItemsInFile() needs for its fresh one.
  return readItems(*database_, sql, values);
}

ClientItemDatabase::Result<std::vector<ClientItem>> ClientItemDatabase::readItems(
    SqliteDatabase& database, const std::string& sql, std::initializer_list<SqliteValue> values) {
  auto statement = database.prepare(sql, values);
  if (!statement) return std::unexpected(statement.error());
  // Collected in full before returning. An error on a later row drops the rows already read, so a
  // caller does not mistake part of a list for all of it.
  std::vector<ClientItem> items;
  for (;;) {
    auto row = statement->step();
    // step() has three outcomes: an error, false after the last row, and true with a row to
    // decode.
    if (!row) return std::unexpected(row.error());
    if (!*row) return items;
    auto item = itemFromRow(*statement);
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }
}

// Tells a failed read, which is an error, from an id that is not stored, which is a success with
// nullopt. Callers have to test both levels.
ClientItemDatabase::Result<std::optional<ClientItem>> ClientItemDatabase::readItem(const Uuid& id) {
  auto items = readItems(std::string(kItemColumns) + " WHERE Guid = ?", {lookupKey(id)});
  if (!items) return std::unexpected(items.error());
  if (items->empty()) return std::nullopt;
  return std::move(items->front());
}

// The same two levels as readItem: an error, or a success that may be empty.
ClientItemDatabase::Result<std::optional<ClientItemUnknown>> ClientItemDatabase::readUnknown(
    const Uuid& id) {
  auto statement = database_->prepare(
      "SELECT Guid, LastRequested FROM ClientItemUnknown WHERE Guid = ?", {lookupKey(id)});
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  auto unknown = unknownFromRow(*statement);
  if (!unknown) return std::unexpected(unknown.error());
  return *unknown;
}

// Update by key first, so that an existing row keeps its key text as it was stored.
ClientItemDatabase::Result<void> ClientItemDatabase::saveItem(const ClientItem& item) {
  // Sets every column but Guid. The id is bound last, because its placeholder stands in the WHERE
  // at the end.
  auto updated = database_->run(
      "UPDATE ClientItem SET ClientGuid = ?, TypeGuid = ?, SubTypeGuid = ?, ServerHash = ?, "
      "ClientHash = ?, Xml = ?, LastModified = ?, Enabled = ? WHERE Guid = ?",
      {storedGuid(item.clientClassId), storedGuid(item.typeId), storedGuid(item.subtypeId),
       storedText(item.serverHash), storedText(item.clientHash), storedText(item.xml),
       item.lastModifiedTimeAsMillisecondsSince1970, std::int64_t{item.enabled ? 1 : 0},
       lookupKey(item.itemId)});
  if (!updated) return updated;
  // SQLite counts the rows an UPDATE matched, even when their values stay the same, so 0 means
  // that there is no such row and it has to be inserted. Read it before another statement runs on
  // the connection. Callers wrap this helper in a transaction, which keeps the two statements
  // together.
  if (database_->changes() > 0) return {};
  return insertItem(*database_, "ClientItem", item);
}

// Update first, insert if nothing matched, as in saveItem. A repeated request therefore only moves
// LastRequested and adds no second row.
ClientItemDatabase::Result<void> ClientItemDatabase::saveUnknown(const ClientItemUnknown& unknown) {
  auto updated = database_->run("UPDATE ClientItemUnknown SET LastRequested = ? WHERE Guid = ?",
                                {unknown.lastRequested, lookupKey(unknown.guid)});
  if (!updated) return updated;
  if (database_->changes() > 0) return {};
  return database_->run("INSERT INTO ClientItemUnknown (Guid, LastRequested) VALUES (?, ?)",
                        {storedGuid(unknown.guid), unknown.lastRequested});
}

// --- client items

ClientItemDatabase::Result<void> ClientItemDatabase::save(const ClientItem& clientItem) {
  // The work sits in a lambda called on the spot, so the lock is released before noted() receives
  // the result. The other methods here follow the same pattern.
  return noted([&]() -> Result<void> {
    std::lock_guard lock(mutex_);
    return database_->writeTransaction([&]() -> Result<void> {
      // Looked up before the save, since afterwards the item would be found in any case.
      auto existing = readItem(clientItem.itemId);
      if (!existing) return std::unexpected(existing.error());
      if (auto saved = saveItem(clientItem); !saved) return saved;
      // Only an item that was not stored before goes on to clear its row among the ids asked for,
      // in the same transaction.
      if (*existing) return {};
      return database_->run("DELETE FROM ClientItemUnknown WHERE Guid = ?",
                            {lookupKey(clientItem.itemId)});
    });
  }());
}

// Only the item's id is used. An id that is not stored is no error, because a DELETE that matches
// nothing succeeds.
ClientItemDatabase::Result<void> ClientItemDatabase::deleteClientItem(
    const ClientItem& clientItem) {
  return noted([&]() -> Result<void> {
    std::lock_guard lock(mutex_);
    return database_->writeTransaction([&]() -> Result<void> {
      if (auto deleted = database_->run("DELETE FROM ClientItem WHERE Guid = ?",
                                        {lookupKey(clientItem.itemId)});
          !deleted)
        return deleted;
      // Without this, heldVersions() would go on offering a new version of an item that has been
      // deleted.
      return deleteHeldVersion(clientItem.itemId);
    });
  }());
}

// --- new versions held beside the stored ones

ClientItemDatabase::Result<void> ClientItemDatabase::deleteHeldVersion(const Uuid& id) {
  // Opens no transaction and takes no lock; its callers have done both. Deleting where nothing is
  // held succeeds.
  return database_->run("DELETE FROM ClientItemHeldVersion WHERE Guid = ?", {lookupKey(id)});
}

ClientItemDatabase::Result<void> ClientItemDatabase::holdVersion(const ClientItem& clientItem) {
  return noted([&]() -> Result<void> {
    std::lock_guard lock(mutex_);
    return database_->writeTransaction([&]() -> Result<void> {
      // Deleting first leaves one held version per id, the latest. It is a new row, so it comes
      // after the versions held earlier when they are read back.
      if (auto deleted = deleteHeldVersion(clientItem.itemId); !deleted) return deleted;
      return insertItem(*database_, "ClientItemHeldVersion", clientItem);
    });
  }());
}

ClientItemDatabase::Result<std::vector<ClientItem>> ClientItemDatabase::heldVersions() {
  return noted([&]() -> Result<std::vector<ClientItem>> {
    std::lock_guard lock(mutex_);
    // Row order is the order in which the versions were held.
    return readItems(std::string(kHeldColumns) + " ORDER BY rowid", {});
  }());
}

ClientItemDatabase::Result<void> ClientItemDatabase::dropHeldVersions(
    const std::vector<Uuid>& ids) {
  return noted([&]() -> Result<void> {
    // An empty list returns before the lock is taken and without touching the file.
    if (ids.empty()) return {};
    nlohmann::json array = nlohmann::json::array();
    // Upper-case ids still match the lower-case column: for IN, SQLite uses the collation of the
    // left side, here the NOCASE Guid.
    for (const auto& id : ids) array.push_back(id.uuidString());
    std::lock_guard lock(mutex_);
    // Mostly none is held: a look costs no write.
    auto any = database_->prepare("SELECT 1 FROM ClientItemHeldVersion LIMIT 1");
    if (!any) return std::unexpected(any.error());
    auto row = any->step();
    if (!row) return std::unexpected(row.error());
    // With no row held there is nothing to delete, whatever the ids are.
    if (!*row) return {};
    return database_->writeTransaction([&] {
      return database_->run(
          "DELETE FROM ClientItemHeldVersion WHERE Guid IN (SELECT value FROM json_each(?))",
          {array.dump()});
    });
  }());
}

ClientItemDatabase::Result<void> ClientItemDatabase::putHeldVersionsInPlace(
    const std::vector<ClientItem>& versions) {
  return noted([&]() -> Result<void> {
    if (versions.empty()) return {};
    std::lock_guard lock(mutex_);
    // One transaction for the whole list: if the third version fails, the first two are not put in
    // place either and stay held.
    return database_->writeTransaction([&]() -> Result<void> {
      // A copy of each version, because its enabled flag is changed below and the caller's list is
      // const.
      for (auto version : versions) {
        auto existing = readItem(version.itemId);
        if (!existing) return std::unexpected(existing.error());
        // The stored item's flag wins over the held one, so putting a new version in place neither
        // enables nor disables the item. An item that was not stored before keeps the flag it was
        // held with.
        if (*existing) version.enabled = (*existing)->enabled;
        if (auto saved = saveItem(version); !saved) return saved;
        // The version leaves the held table in the transaction that stores it, so it is in one
        // place or the other.
        if (auto deleted = deleteHeldVersion(version.itemId); !deleted) return deleted;
        // Only an id that was not stored goes on to have its request row removed, as in save().
        if (*existing) continue;
        if (auto deleted = database_->run("DELETE FROM ClientItemUnknown WHERE Guid = ?",
                                          {lookupKey(version.itemId)});
            !deleted)
          return deleted;
      }
      return {};
    });
  }());
}

ClientItemDatabase::Result<std::optional<ClientItemDatabase::Date>>
ClientItemDatabase::mostRecentlyModified(const Uuid& ignoringType) {
  return noted([&]() -> Result<std::optional<Date>> {
    std::lock_guard lock(mutex_);
    // Rows whose TypeGuid is NULL are left out as well, since comparing NULL with <> does not give
    // true in SQL.
    auto statement = database_->prepare(
        "SELECT MAX(LastModified) FROM ClientItem WHERE TypeGuid <> ?", {lookupKey(ignoringType)});
    if (!statement) return std::unexpected(statement.error());
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    // MAX over no rows still returns one row, holding NULL, so an empty table is recognised by the
    // NULL and not by a missing row.
    if (!*row || statement->isNull(0)) return std::nullopt;
    auto milliseconds = StoredRow(*statement).integer(0);
    if (!milliseconds) return std::unexpected(milliseconds.error());
    return StoredTime::dateFromMilliseconds(*milliseconds);
  }());
}

ClientItemDatabase::Result<std::vector<ClientItem>> ClientItemDatabase::clientItems(
    const std::optional<Uuid>& type, const std::optional<Uuid>& subtype) {
  return noted([&]() -> Result<std::vector<ClientItem>> {
    std::lock_guard lock(mutex_);
    // Without a type every item is returned, and a subtype given on its own is ignored.
    if (!type) return readItems(kItemColumns, {});
    if (!subtype)
      return readItems(std::string(kItemColumns) + " WHERE TypeGuid = ?", {lookupKey(*type)});
    // Both must match, so an item of the type that has no subtype is left out.
    return readItems(std::string(kItemColumns) + " WHERE TypeGuid = ? AND SubTypeGuid = ?",
                     {lookupKey(*type), lookupKey(*subtype)});
  }());
}

ClientItemDatabase::Result<std::vector<ClientItem>> ClientItemDatabase::clientItemsInFile() {
  return noted([&]() -> Result<std::vector<ClientItem>> {
    std::lock_guard lock(mutex_);
    // Reads what the file at the path holds now, while clientItems() asks the long-lived
    // connection, which keeps the file it once opened even if the path has changed since.
    auto fresh = SqliteDatabase::open(databaseFile_, SqliteDatabase::Mode::readOnly, busyTimeout_);
    if (!fresh) return std::unexpected(fresh.error());
    return readItems(**fresh, kItemColumns, {});
  }());
}

ClientItemDatabase::Result<std::optional<ClientItem>> ClientItemDatabase::clientItem(
    const Uuid& id) {
  return noted([&]() -> Result<std::optional<ClientItem>> {
    std::lock_guard lock(mutex_);
    return readItem(id);
  }());
}

ClientItemDatabase::Result<std::map<Uuid, ClientItem>> ClientItemDatabase::clientItems(
    const std::vector<Uuid>& ids) {
  return noted([&]() -> Result<std::map<Uuid, ClientItem>> {
    // Ids that are not stored are simply absent from the map, and an id given twice appears once.
    std::map<Uuid, ClientItem> found;
    if (ids.empty()) return found;
    // The ids travel as one JSON array parameter, so the statement stays one and fixed.
    nlohmann::json array = nlohmann::json::array();
    for (const auto& id : ids) array.push_back(id.uuidString());
    std::lock_guard lock(mutex_);
    auto items =
        readItems(std::string(kItemColumns) + " WHERE Guid IN (SELECT value FROM json_each(?))",
                  {array.dump()});
    if (!items) return std::unexpected(items.error());
    for (auto& item : *items) found.insert_or_assign(item.itemId, std::move(item));
    return found;
  }());
}

ClientItemDatabase::Result<std::vector<ClientItem>> ClientItemDatabase::clientItems(
    const Uuid& type, bool enabledOnly) {
  return noted([&]() -> Result<std::vector<ClientItem>> {
    std::lock_guard lock(mutex_);
    // One statement serves both cases: with enabledOnly false the bound value is 0 and the first
    // half is true for each row; with true it is 1 and Enabled decides. saveItem updates in place,
    // so an item keeps its position in this order when it changes.
    return readItems(std::string(kItemColumns) +
                         " WHERE TypeGuid = ? AND (? = 0 OR Enabled <> 0) ORDER BY rowid",
                     {lookupKey(type), std::int64_t{enabledOnly ? 1 : 0}});
  }());
}

// --- items asked for

ClientItemDatabase::Result<std::vector<ClientItemUnknown>>
ClientItemDatabase::clientItemUnknowns() {
  return noted([&]() -> Result<std::vector<ClientItemUnknown>> {
    std::lock_guard lock(mutex_);
    auto statement = database_->prepare("SELECT Guid, LastRequested FROM ClientItemUnknown");
    if (!statement) return std::unexpected(statement.error());
    // Filled like readItems does it: a row that cannot be read fails the whole call.
    std::vector<ClientItemUnknown> unknowns;
    for (;;) {
      auto row = statement->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return unknowns;
      auto unknown = unknownFromRow(*statement);
      if (!unknown) return std::unexpected(unknown.error());
      unknowns.push_back(*unknown);
    }
  }());
}

ClientItemDatabase::Result<std::optional<ClientItemUnknown>> ClientItemDatabase::clientItemUnknown(
    const Uuid& id) {
  return noted([&]() -> Result<std::optional<ClientItemUnknown>> {
    std::lock_guard lock(mutex_);
    return readUnknown(id);
  }());
}

ClientItemDatabase::Result<void> ClientItemDatabase::save(
    const ClientItemUnknown& clientItemUnknown) {
  return noted([&]() -> Result<void> {
    std::lock_guard lock(mutex_);
    // saveUnknown is an update that may be followed by an insert, so it needs the transaction.
    // Unlike registerInterest, this does not look whether the item is already stored.
    return database_->writeTransaction([&] { return saveUnknown(clientItemUnknown); });
  }());
}

// The stored item takes precedence over a request row for the same id, and std::monostate stands
// for neither. It takes no lock itself because both lookups take their own.
ClientItemDatabase::Result<ClientItemOrUnknown> ClientItemDatabase::itemOrUnknown(const Uuid& id) {
  auto item = clientItem(id);
  if (!item) return std::unexpected(item.error());
  if (*item) return ClientItemOrUnknown{id, std::move(**item)};
  auto unknown = clientItemUnknown(id);
  if (!unknown) return std::unexpected(unknown.error());
  if (*unknown) return ClientItemOrUnknown{id, **unknown};
  return ClientItemOrUnknown{id, std::monostate{}};
}

// One transaction for all the ids: a write of its own per id would wait for the disk once per
// id, and a policy names thousands.
ClientItemDatabase::Result<std::vector<ClientItem>> ClientItemDatabase::registerInterest(
    const std::vector<Uuid>& ids) {
  // Given a stored A and an unknown B, this returns A alone and leaves a request row for B. A
  // stored id listed twice is returned twice.
  return noted([&]() -> Result<std::vector<ClientItem>> {
    std::vector<ClientItem> found;
    if (ids.empty()) return found;
    // One time for the whole batch, so all ids recorded by a call carry the same LastRequested.
    const auto now = StoredTime::nowMilliseconds();
    std::lock_guard lock(mutex_);
    auto written = database_->writeTransaction([&]() -> Result<void> {
      for (const auto& id : ids) {
        auto item = readItem(id);
        if (!item) return std::unexpected(item.error());
        if (*item) {
          // Collected while the transaction runs, but handed out only if it succeeds; on failure
          // the list is dropped with the error.
          found.push_back(std::move(**item));
          continue;
        }
        // An id that already has a request row gets the new time instead of a second row.
        if (auto saved = saveUnknown(ClientItemUnknown{id, now}); !saved) return saved;
      }
      return {};
    });
    if (!written) return std::unexpected(written.error());
    return found;
  }());
}

// --- client passwords

ClientItemDatabase::Result<std::optional<std::string>> ClientItemDatabase::passwordColumn(
    const char* column, const Uuid& id) {
  // The column name is joined into the statement because a name cannot be bound; the two callers
  // below pass fixed ones. An id without a row gives nullopt, not an error.
  return noted([&]() -> Result<std::optional<std::string>> {
    std::lock_guard lock(mutex_);
    auto statement = database_->prepare(
        std::string("SELECT ") + column + " FROM ClientItemPassword WHERE Guid = ?",
        {lookupKey(id)});
    if (!statement) return std::unexpected(statement.error());
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    return StoredRow(*statement).optionalText(0);
  }());
}

ClientItemDatabase::Result<std::optional<std::string>> ClientItemDatabase::encryptedClientPassword(
    const Uuid& id) {
  return passwordColumn("Password", id);
}

ClientItemDatabase::Result<std::optional<std::string>> ClientItemDatabase::clientPasswordHash(
    const Uuid& id) {
  return passwordColumn("PasswordHash", id);
}

ClientItemDatabase::Result<void> ClientItemDatabase::addEncryptedClientPassword(
    const Uuid& id, const std::string& passwordHash, const std::string& password) {
  return noted([&]() -> Result<void> {
    std::lock_guard lock(mutex_);
    // Seconds here, while ClientItem's LastModified holds milliseconds, so the two columns cannot
    // be compared directly.
    const std::int64_t now = StoredTime::nowSeconds();
    return database_->writeTransaction([&]() -> Result<void> {
      // Updating first keeps the stored key text of an existing row, as in saveItem; the insert
      // below runs only when no row matched.
      auto updated = database_->run(
          "UPDATE ClientItemPassword SET PasswordHash = ?, Password = ?, LastModified = ? "
          "WHERE Guid = ?",
          {passwordHash, password, now, lookupKey(id)});
      if (!updated) return updated;
      if (database_->changes() > 0) return {};
      return database_->run(
          "INSERT INTO ClientItemPassword (Guid, PasswordHash, Password, LastModified) "
          "VALUES (?, ?, ?, ?)",
          {storedGuid(id), passwordHash, password, now});
    });
  }());
}

// --- the just-in-time administrator request

ClientItemDatabase::Result<void> ClientItemDatabase::save(
    const ClientItemJitAdminRequest& request) {
  return noted([&]() -> Result<void> {
    std::lock_guard lock(mutex_);
    return database_->writeTransaction([&]() -> Result<void> {
      // Keyed by policy: a second save for the same policy changes its action, while rows of other
      // policies stay. replaceClientItemJitAdminRequest clears them all instead.
      auto updated =
          database_->run("UPDATE ClientItemJitAdminRequest SET ActionId = ? WHERE PolicyId = ?",
                         {storedGuid(request.actionId), lookupKey(request.policyId)});
      if (!updated) return updated;
      if (database_->changes() > 0) return {};
      return database_->run(
          "INSERT INTO ClientItemJitAdminRequest (PolicyId, ActionId) VALUES (?, ?)",
          {storedGuid(request.policyId), storedGuid(request.actionId)});
    });
  }());
}

ClientItemDatabase::Result<std::optional<ClientItemJitAdminRequest>>
ClientItemDatabase::clientItemJitAdminRequest() {
  return noted([&]() -> Result<std::optional<ClientItemJitAdminRequest>> {
    std::lock_guard lock(mutex_);
    auto statement =
        database_->prepare("SELECT PolicyId, ActionId FROM ClientItemJitAdminRequest LIMIT 1");
    if (!statement) return std::unexpected(statement.error());
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    // No pending request is a success with nullopt.
    if (!*row) return std::nullopt;
    auto request = requestFromRow(*statement);
    if (!request) return std::unexpected(request.error());
    return *request;
  }());
}

// Returns how many rows were removed; 0 means that none was pending and is no error.
ClientItemDatabase::Result<std::int64_t> ClientItemDatabase::clearClientItemJitAdminRequest() {
  return noted([&]() -> Result<std::int64_t> {
    std::lock_guard lock(mutex_);
    return database_->writeTransaction([&] { return deleteJitAdminRequests(); });
  }());
}

ClientItemDatabase::Result<std::int64_t> ClientItemDatabase::deleteJitAdminRequests() {
  if (auto deleted = database_->run("DELETE FROM ClientItemJitAdminRequest"); !deleted)
    return std::unexpected(deleted.error());
  // Counts the DELETE just run, so no other statement may come between the two.
  return database_->changes();
}

// Inside a savepoint, so that a row a failing trigger left behind goes with the failure.
ClientItemDatabase::Result<void> ClientItemDatabase::insertJitAdminRequest(
    const ClientItemJitAdminRequest& request) {
  // Lets the insert be undone alone, while the clearing done earlier in the same transaction
  // stays.
  if (auto begun = database_->run("SAVEPOINT jitAdminRequest"); !begun) return begun;
  auto inserted =
      database_->run("INSERT INTO ClientItemJitAdminRequest (PolicyId, ActionId) VALUES (?, ?)",
                     {storedGuid(request.policyId), storedGuid(request.actionId)});
  // An INSERT can succeed without writing a row, for instance when a trigger raises IGNORE. The
  // count exposes that, and it is turned into an error so that it is not reported as saved.
  if (inserted && database_->changes() != 1)
    inserted = std::unexpected(
        DatabaseError::sqlite(SQLITE_CONSTRAINT, "The just-in-time request row was not written"));
  // A trigger that raises ROLLBACK ends the transaction and the savepoint with it, so both
  // statements are run only while one is still open. Their own results are dropped so that the
  // caller gets the insert's error.
  if (!inserted && database_->inTransaction()) (void)database_->run("ROLLBACK TO jitAdminRequest");
  // Needed after the rollback too: ROLLBACK TO undoes the changes but leaves the savepoint open.
  if (database_->inTransaction()) (void)database_->run("RELEASE jitAdminRequest");
  return inserted;
}

// Clears every request and then stores the given one, if any. The two results are reported apart:
// a failed insert does not fail the call but is handed back in `saved`, and the old requests are
// gone all the same.
ClientItemDatabase::Result<ClientItemDatabase::JitAdminRequestReplacement>
ClientItemDatabase::replaceClientItemJitAdminRequest(
    const std::optional<ClientItemJitAdminRequest>& request) {
  return noted([&]() -> Result<JitAdminRequestReplacement> {
    std::lock_guard lock(mutex_);
    JitAdminRequestReplacement replacement;
    auto written = database_->writeTransaction([&]() -> Result<void> {
      auto cleared = deleteJitAdminRequests();
      if (!cleared) return std::unexpected(cleared.error());
      replacement.cleared = *cleared;
      // An error is kept here and not returned, so the transaction still ends in success and the
      // clearing is committed.
      if (request) replacement.saved = insertJitAdminRequest(*request);
      // A trigger that raised ROLLBACK took the clearing with it.
      if (!database_->inTransaction())
        return std::unexpected(
            replacement.saved ? DatabaseError::sqlite(SQLITE_ABORT, "The transaction ended early")
                              : replacement.saved.error());
      return {};
    });
    if (written) return replacement;
    // The insert reported no error, so it was the clearing or the transaction itself that failed,
    // and nothing can be reported as done.
    if (replacement.saved) return std::unexpected(written.error());
    // The insert failed and took the transaction with it, so the clearing is done again on its
    // own. With two old rows and a trigger that raises ROLLBACK, the first pass counts 2 and loses
    // them, then this one removes the 2 for good.
    auto cleared = database_->writeTransaction([&] { return deleteJitAdminRequests(); });
    if (!cleared) return std::unexpected(cleared.error());
    // The count of the pass that was kept replaces that of the one rolled back; `saved` still
    // holds the insert's error.
    replacement.cleared = *cleared;
    return replacement;
  }());
}

}  // namespace zv
