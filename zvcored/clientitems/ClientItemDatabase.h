#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/config/database/DatabaseError.h"
#include "base/config/database/SqliteDatabase.h"
#include "base/config/util/Uuid.h"
#include "platform/log/Logger.h"
#include "zvcored/clientitems/ClientItem.h"
#include "zvcored/clientitems/ClientItemJitAdminRequest.h"
#include "zvcored/clientitems/ClientItemOrUnknown.h"
#include "zvcored/clientitems/ClientItemUnknown.h"

namespace zv {

// The core daemon's only connection to the client item database of one server address: the
// server's client items, stored client passwords, the ids asked for and not yet received, and
// the pending just-in-time administrator request. The enforcement framework reads the same
// file with its own SQL, so the layout is fixed (ClientItemSchema). Each read is one statement
// and each write one immediate transaction; calls from any thread run one after another.
class ClientItemDatabase {
 public:
  using Date = std::chrono::system_clock::time_point;
  template <typename T>
  using Result = std::expected<T, DatabaseError>;

  struct Options {
    // How long an access waits for another process's lock on the file before it fails.
    std::chrono::milliseconds busyTimeout = std::chrono::seconds(5);
  };

  // Creates the folder and (root-only) the file when missing, opens it, sets its mode to 0600,
  // checks that every page of it can be read (a damaged file fails with an error whose
  // isUnreadableFile() is true) and brings its layout up to date.
  static Result<std::unique_ptr<ClientItemDatabase>> create(const std::filesystem::path& file,
                                                            Options options);
  static Result<std::unique_ptr<ClientItemDatabase>> create(const std::filesystem::path& file) {
    return create(file, Options{});
  }
  ClientItemDatabase(const ClientItemDatabase&) = delete;
  ClientItemDatabase& operator=(const ClientItemDatabase&) = delete;

  const std::filesystem::path& databaseFile() const { return databaseFile_; }

  // What a look at the open store finds.
  enum class Health {
    usable,
    busy,          // another process held a lock past the busy time-out: look again later
    unreadable,    // the file at its path is damaged or is no database
    goneFromPath,  // its path no longer leads to the file this connection has open
  };
  // Whether the path still leads to the open file, the file's header is whole (its magic, and
  // as many pages as it counts) and every page of it reads, through a connection of its own
  // (the store's may keep pages the file no longer holds). Waits for the store's operations
  // under way, so that no write of this process is seen half done.
  Health health();
  // Called after an operation failed in a way that says the file may be damaged or gone from
  // its path, on the failing caller's thread once the store's lock is released. Set before
  // the store is shared.
  void setUnusableHandler(std::function<void()> handler) { unusableHandler_ = std::move(handler); }
  // Copies every page of the open store, through its connection, into the database file
  // `file` (existing, empty): all that is left of a file deleted under the connection.
  Result<void> copyPagesTo(const std::filesystem::path& file);

  // --- client items
  // Update or insert by id; an item stored for the first time stops being wanted (its
  // ClientItemUnknown row goes in the same transaction).
  Result<void> save(const ClientItem& clientItem);
  // A missing row is no error; a version of it held beside goes too.
  Result<void> deleteClientItem(const ClientItem& clientItem);
  // The latest change among items whose type is not the given one (NULL types never count).
  Result<std::optional<Date>> mostRecentlyModified(const Uuid& ignoringType);
  // No type: every item; a type: its items; a type and a subtype: the items of both.
  Result<std::vector<ClientItem>> clientItems(const std::optional<Uuid>& type,
                                              const std::optional<Uuid>& subtype);
  // Every item as the file holds it now, read through a connection of its own: the store's may
  // keep pages whose bytes were changed in the file by another hand. Waits for the store's
  // operations under way.
  Result<std::vector<ClientItem>> clientItemsInFile();
  Result<std::optional<ClientItem>> clientItem(const Uuid& id);
  // The stored ones among the ids, keyed by each row's own id; one statement for all.
  Result<std::map<Uuid, ClientItem>> clientItems(const std::vector<Uuid>& ids);
  // In the order the rows were first stored, so that every reader sees ties the same way.
  Result<std::vector<ClientItem>> clientItems(const Uuid& type, bool enabledOnly);

  // --- new versions held beside the stored ones
  // A new version of a stored item that cannot be put in its place yet: it replaces a version of
  // the id held before. The stored row is left as it is.
  Result<void> holdVersion(const ClientItem& clientItem);
  Result<std::vector<ClientItem>> heldVersions();
  // Drops the versions held of these ids (a later word of the server made them stale).
  Result<void> dropHeldVersions(const std::vector<Uuid>& ids);
  // Puts the held versions in place of the stored rows, each keeping its row's Enabled flag, and
  // drops them from beside, all in one immediate transaction: other processes see every earlier
  // row or every new one.
  Result<void> putHeldVersionsInPlace(const std::vector<ClientItem>& versions);

  // --- items asked for
  Result<std::vector<ClientItemUnknown>> clientItemUnknowns();
  Result<std::optional<ClientItemUnknown>> clientItemUnknown(const Uuid& id);
  Result<void> save(const ClientItemUnknown& clientItemUnknown);
  // The stored item, else the record that it is wanted, else nothing; two separate reads.
  Result<ClientItemOrUnknown> itemOrUnknown(const Uuid& id);
  // The stored items among the ids, in list order; each missing id is recorded as wanted (now).
  // One immediate transaction for all: on an error nothing is recorded.
  Result<std::vector<ClientItem>> registerInterest(const std::vector<Uuid>& ids);

  // --- client passwords (already encrypted by the caller)
  Result<std::optional<std::string>> encryptedClientPassword(const Uuid& id);
  Result<std::optional<std::string>> clientPasswordHash(const Uuid& id);
  // Inserts or replaces the row of the id, stamped with the current time in whole seconds.
  Result<void> addEncryptedClientPassword(const Uuid& id, const std::string& passwordHash,
                                          const std::string& password);

  // --- the just-in-time administrator request
  struct JitAdminRequestReplacement {
    std::int64_t cleared = 0;  // rows removed
    Result<void> saved;        // writing the new row
  };

  Result<void> save(const ClientItemJitAdminRequest& request);
  Result<std::optional<ClientItemJitAdminRequest>> clientItemJitAdminRequest();
  // The number of rows removed.
  Result<std::int64_t> clearClientItemJitAdminRequest();
  // Clears the table and writes the new request (none: the table stays empty) in one immediate
  // transaction, so other processes see the old row or the new one, never an empty table in
  // between. Fails, changing nothing, when the table cannot be cleared. When the new row cannot
  // be written, the clearing is committed alone (no outdated request stays in force) and
  // `saved` carries the failure.
  Result<JitAdminRequestReplacement> replaceClientItemJitAdminRequest(
      const std::optional<ClientItemJitAdminRequest>& request);

 private:
  struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
  };

  ClientItemDatabase(std::filesystem::path file, std::unique_ptr<SqliteDatabase> database,
                     FileIdentity identity, std::chrono::milliseconds busyTimeout);

  // Tells the handler of a result that says the file may be damaged or gone.
  template <typename T>
  Result<T> noted(Result<T> result) {
    if (!result && unusableHandler_ &&
        (result.error().isUnreadableFile() || result.error().isGoneFromItsPath()))
      unusableHandler_();
    return result;
  }

  Result<std::vector<ClientItem>> readItems(const std::string& sql,
                                            std::initializer_list<SqliteValue> values);
  static Result<std::vector<ClientItem>> readItems(SqliteDatabase& database, const std::string& sql,
                                                   std::initializer_list<SqliteValue> values);
  Result<std::optional<ClientItem>> readItem(const Uuid& id);
  Result<std::optional<ClientItemUnknown>> readUnknown(const Uuid& id);
  Result<void> saveItem(const ClientItem& item);
  Result<void> deleteHeldVersion(const Uuid& id);
  Result<void> saveUnknown(const ClientItemUnknown& unknown);
  Result<std::optional<std::string>> passwordColumn(const char* column, const Uuid& id);
  Result<std::int64_t> deleteJitAdminRequests();
  Result<void> insertJitAdminRequest(const ClientItemJitAdminRequest& request);

  std::filesystem::path databaseFile_;
  FileIdentity identity_;
  std::chrono::milliseconds busyTimeout_;
  std::function<void()> unusableHandler_;
  std::mutex mutex_;
  std::unique_ptr<SqliteDatabase> database_;
};

}  // namespace zv
