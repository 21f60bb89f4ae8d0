#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/config/database/SqliteDatabase.h"
#include "base/config/database/SqliteStatementCache.h"
#include "base/config/util/Uuid.h"
#include "base/server/records/RightEvent.h"
#include "fileinventory/database/FileStatus.h"
#include "fileinventory/database/ResourceDiscoveryDatabase.h"
#include "platform/log/Logger.h"

namespace zv::fileinventory {

// The file inventory daemon's memory of every file it hashed: the folder (by its canonical URL
// text) and name of each, when it was first recorded, its last write time when it was last
// hashed, its digests by algorithm and the authorization rights recorded for it. One SQLite file
// per platform id and management server, "<platform id>.<server>_FIH.11.2.db" in the folder
// "FileInventory" of the agent directory; it lists files of every home, so the folder is root's
// alone (0700) and the file 0600.
//
// One instance serves every request of the process through one connection, one operation at a
// time; a writing operation is one transaction, whole or not at all. Files are hashed outside
// any transaction, so hashing a large file or bundle never holds the database, and a file that
// gives no digests (unreadable, gone, no regular file) changes nothing: it stays due and the
// next run tries again. Only regular files and application bundles (taken as one file) are
// ever recorded as current.
class FileHashDatabase final : public ResourceDiscoveryDatabase {
 public:
  using Clock = std::chrono::system_clock;

  // Creates the folder and file as needed and applies the migrations not yet applied.
  static FileHashDatabaseResult<std::shared_ptr<FileHashDatabase>> open(
      const Uuid& platformId, const std::string& serverName,
      const std::filesystem::path& agentDirectory);

  // "<platform id>.<server name's components joined by ".">_FIH.11.2.db".
  static std::string fileName(const Uuid& platformId, const std::string& serverName);

  const std::filesystem::path& databaseFile() const { return databaseFile_; }

  struct Freshness {
    bool current = false;
    std::optional<FileItem> item;
  };
  // Whether the file's stored hashes are at least as new as `laterThan` (to the millisecond):
  // the item when it is stored and not older; current when it also has a hash.
  FileHashDatabaseResult<Freshness> containsHashes(const std::filesystem::path& file,
                                                   Clock::time_point laterThan);
  // The same for a file the caller has just looked at; one statement.
  FileHashDatabaseResult<Freshness> containsHashes(const std::filesystem::path& file,
                                                   const FileStatus& status,
                                                   Clock::time_point laterThan);
  // The stored item of a file, made (with its folder's row) when missing; a stored item keeps
  // its dates.
  FileHashDatabaseResult<FileItem> fileItem(const std::filesystem::path& file,
                                            Clock::time_point discoveryDate);
  // One entry per pair of a file and one of its hashes among the texts (a file may come twice).
  FileHashDatabaseResult<std::vector<FileItem>> fileItems(
      const std::vector<std::string>& hashes) override;
  FileHashDatabaseResult<std::vector<FileItem>> allFiles();
  FileHashDatabaseResult<std::optional<FileDirectory>> fileDirectory(std::int64_t id) override;
  FileHashDatabaseResult<std::optional<FileDirectory>> fileDirectory(const FileItem& item);
  // The file's path: its folder's path and its name.
  FileHashDatabaseResult<std::filesystem::path> url(const FileItem& item);
  // Empty for an item without id or whose row is gone.
  FileHashDatabaseResult<std::vector<FileHash>> hashes(const FileItem& item) override;
  FileHashDatabaseResult<std::vector<FileRight>> rights(const FileItem& item) override;

  // Hashes the file (a folder only as an application bundle: the flag when given, else the
  // bundle test) and stores its digests and last write time; the item's recorded rights are
  // dropped with the old hashes. Without an item the stored one is found or made. The digests
  // stored, none when the file gave none (then nothing is written).
  FileHashDatabaseResult<std::vector<FileHash>> updateHashes(
      const std::filesystem::path& file, std::optional<bool> isAppBundle,
      std::optional<FileItem> item, const HashAlgorithmProvider& hashAlgorithmProvider) override;
  // A file's digests, made outside any transaction to be stored later, with its last write
  // time as it was before it was read (a file changed meanwhile is found newer next time).
  struct FileDigests {
    std::filesystem::path file;
    DatabaseDate lastModified;
    HashMap hashes;
    Clock::time_point discoveryDate;
  };
  // Reads a file's digests: a folder only as an application bundle (the flag when given, else
  // the bundle test); a regular file, whatever the flag says, by its bytes. Empty digests when it
  // gives none (unreadable, gone, no regular file).
  // `status`: the file's, just looked at. `contents`: the regular file's bytes when the caller
  // opened it (a scan reads only the file its walk saw, see openAsSeen), else it is opened by its
  // path.
  FileHashDatabaseResult<FileDigests> digestsOf(const std::filesystem::path& file,
                                                const FileStatus& status,
                                                std::optional<bool> isAppBundle,
                                                Clock::time_point discoveryDate,
                                                const HashAlgorithmProvider& provider,
                                                FileInputStream* contents = nullptr) const;
  // What a scan stores for the files whose hashes were not current, all in one transaction: each
  // file's item (found, or made with its discovery date), its new digests and last write time,
  // its rights dropped; as fileItem() followed by updateHashes() with that item. A file without
  // digests is left out, so it stays due. One entry per stored file, in order.
  struct RecordedFile {
    FileItem item;
    std::vector<FileHash> hashes;
  };
  FileHashDatabaseResult<std::vector<RecordedFile>> recordHashes(
      const std::vector<FileDigests>& files);
  // The same for a stored item at its stored path, keeping its rights.
  FileHashDatabaseResult<std::vector<FileHash>> updateHashes(
      const FileItem& item, std::optional<bool> isAppBundle,
      const HashAlgorithmProvider& hashAlgorithmProvider);
  // Stores one digest of the item: its algorithm's row keeps its id and takes the new text.
  // On return the hash is the stored row.
  FileHashDatabaseResult<void> update(FileHash& hash, const FileItem& item);
  // Adds or updates the named rights; others stay.
  FileHashDatabaseResult<void> updateRights(const FileItem& item,
                                            const std::vector<RightEvent>& rightEvents);
  // Deletes the item with its hashes and rights; its folder's row stays.
  FileHashDatabaseResult<void> remove(const FileItem& item) override;
  // Deletes the stored item of a file; whether there was one.
  FileHashDatabaseResult<bool> remove(const std::filesystem::path& file);

  // A scan asks a few questions per file. Without a transaction each statement takes and drops
  // the database's file locks; from holdReads() until releaseReads() (or the next write) they
  // share one read transaction instead. The caller keeps the span short: a held read keeps the
  // write-ahead log from being checkpointed past it.
  void holdReads();
  void releaseReads();

 private:
  FileHashDatabase(std::filesystem::path databaseFile, std::unique_ptr<SqliteDatabase> connection);

  // For which item digests are stored: the given one, else the stored one of the file, found or
  // made with the digests' discovery date (a found one keeps its dates unless it is refreshed).
  struct Target {
    std::optional<FileItem> item;
    bool dropRights = false;
    bool refreshFoundItem = false;
  };
  FileHashDatabaseResult<RecordedFile> storeDigests(const FileDigests& digests,
                                                    const Target& target);
  // The same inside an open transaction, under `lock_`.
  std::expected<RecordedFile, DatabaseError> storeDigestsLocked(const FileDigests& digests,
                                                                const Target& target);
  // A write transaction of the connection; one that fails forgets the cached folder, whose row
  // it may have made and undone.
  template <typename Body>
  auto writeTransaction(Body&& body) -> std::invoke_result_t<Body&> {
    releaseReadsLocked();
    auto result = statements_.writeTransaction(std::forward<Body>(body));
    if (!result) lastFolder_.reset();
    return result;
  }

  // The rows of one of the item's tables; none for an item without id or whose row is gone.
  template <typename Record, typename Read>
  FileHashDatabaseResult<std::vector<Record>> rowsOfItem(const FileItem& item, std::string_view sql,
                                                         Read read);

  // Each of these runs on the connection under `lock_`.
  // The row id of a folder (by its canonical URL text), the last answer kept: a scan asks for
  // the folder of each of its files, and folder rows never change.
  std::expected<std::optional<std::int64_t>, DatabaseError> directoryId(
      const std::filesystem::path& folder);
  std::expected<std::optional<FileItem>, DatabaseError> existingFileItem(
      const std::filesystem::path& file);
  std::expected<bool, DatabaseError> itemRowExists(const std::optional<std::int64_t>& id);
  // `made` is set when the item was made here; a made item takes `lastModified` when it is
  // known, else the file's last write time.
  std::expected<FileItem, DatabaseError> fileItemLocked(
      const std::filesystem::path& file, Clock::time_point discoveryDate, bool* made = nullptr,
      std::optional<DatabaseDate> lastModified = std::nullopt);
  std::expected<void, DatabaseError> saveItem(FileItem& item);
  std::expected<void, DatabaseError> insertItem(FileItem& item);
  // A new item has no hash rows to look through.
  std::expected<void, DatabaseError> storeHash(FileHash& hash, const FileItem& item,
                                               bool newItem = false);
  std::expected<std::optional<FileDirectory>, DatabaseError> directoryRow(std::int64_t id);
  void releaseReadsLocked();

  std::filesystem::path databaseFile_;
  platform::Logger logger_;
  std::mutex lock_;
  std::unique_ptr<SqliteDatabase> connection_;
  SqliteStatementCache statements_;
  // The last folder asked for and its row id, none when it has no row.
  std::optional<std::pair<std::string, std::optional<std::int64_t>>> lastFolder_;
  // Whether holdReads() opened the transaction that is open.
  bool readsHeld_ = false;
};

}  // namespace zv::fileinventory
