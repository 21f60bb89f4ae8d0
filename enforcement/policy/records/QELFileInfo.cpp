/*
 * Gathers what can be learned about one file (size, owner, digests, Mach-O headers, bundle,
 * property list, quarantine and origin attributes) and remembers the answers that are costly to
 * get. A record starts from a path, which is resolved first, or from an open descriptor, which
 * then serves the reads in place of the path. takeStatus() fixes the size that later reads are
 * bounded by. Methods ending in "Locked" expect mutex_ to be held; the public ones take it and
 * then call them. Digests, headers and origins are also shared between records through
 * FileHashCache under the file's version, and are stored there only if that version still holds
 * after the read.
 */
#include "enforcement/policy/records/QELFileInfo.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "base/config/names/Constants.h"
#include "base/contracts/model/ContractValues.h"
#include "base/security/HashAlgorithm.h"
#include "base/security/macho/DataReader.h"
#include "base/security/macho/EmbeddedInfoPlist.h"
#include "base/security/macho/FileReader.h"
#include "base/security/macho/MachOFatHeader.h"
#include "base/security/macho/MachOImage.h"
#include "enforcement/policy/log/LogMessage.h"
#include "enforcement/policy/records/DecisionRefusal.h"
#include "enforcement/policy/records/FileHashCache.h"
#include "enforcement/policy/records/LaunchFacts.h"
#include "enforcement/policy/records/QELUserInfo.h"
#include "enforcement/policy/records/QuarantineProperties.h"
#include "platform/files/FileVersion.h"
#include "platform/files/RegularFile.h"
#include "platform/root/SystemRoot.h"

namespace qel {
namespace {

// The digest loop reads at most 262144 bytes at a time; a smaller file gets a buffer of just its
// own size.
constexpr std::uint64_t kMaxHashBuffer = 256 << 10;
// Limits only the read-ahead advice, to 10485760 bytes, not how much of the file is digested.
constexpr std::uint64_t kMaxReadAhead = 10 << 20;

QELError fileInfoError(std::int64_t code, std::string description) {
  return QELError{std::string(QELFileInfo::kErrorDomain), code, std::move(description)};
}

// The folder (ending in "/") and the file name of a path, lower-cased as the filters' own
// paths are (by Unicode's rule: "ÄRGER" and "ärger" are one folder for both).
std::pair<std::string, std::string> lowercaseNameParts(const std::string& path) {
  // A launch's name is absolute with single separators and ends in a name, as the kernel gives
  // it: split at its last "/" as the path rules would, without building a path of it.
  if (path.starts_with('/') && !path.ends_with('/') && path.find("//") == std::string::npos) {
    const std::string_view plain(path);
    const auto slash = plain.rfind('/');
    // The slash stays with the folder, so "/Apps/Tool" gives "/apps/" and "tool", and "/Tool"
    // gives "/" and "tool".
    return {zv::unicodeLowercase(plain.substr(0, slash + 1)),
            zv::unicodeLowercase(plain.substr(slash + 1))};
  }
  // Other shapes go through the path rules: "a/b" gives "a/" and "b", while a bare "b" has an
  // empty parent, which becomes "/".
  const std::filesystem::path given(path);
  std::string folder = given.parent_path().string();
  if (folder.empty() || folder.back() != '/') folder += '/';
  return {zv::unicodeLowercase(folder), zv::unicodeLowercase(given.filename().string())};
}

// Callers pass errno straight from the failed call, before another call can overwrite it.
QELError openError(int error) {
  return fileInfoError(QELFileInfo::kErrorOpenFailed,
                       std::string("Unable to open file: ") + std::strerror(error));
}

// The id must equal the encoded name exactly. An unknown id gives nothing, and readHashesLocked()
// then passes over it without failing.
std::optional<zv::HashAlgorithm> algorithmFor(std::string_view id) {
  for (const auto& algorithm : zv::HashAlgorithm::allCases()) {
    if (algorithm.encode() == id) return algorithm;
  }
  return std::nullopt;
}

// The text form of an Info.plist value.
std::optional<std::string> textOf(const platform::PlistValue& value) {
  if (const auto* text = value.as<std::string>()) return *text;
  if (const auto* number = value.as<std::int64_t>()) return std::to_string(*number);
  // std::to_string() writes six decimals, so 1.5 becomes "1.500000".
  if (const auto* real = value.as<double>()) return std::to_string(*real);
  if (const auto* flag = value.as<bool>()) return *flag ? "1" : "0";
  // Other kinds, such as a date or a dictionary, have no text form here.
  return std::nullopt;
}

// compare() cuts the length to what the text has, so a text shorter than the prefix is simply
// unequal.
bool startsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Folders seen holding no bundle, by path and the folder's version: neither "Contents" nor
// "Info.plist" was in them, and either can only appear through an entry added to the folder,
// which stamps its modification and change time anew. A launch's file is looked up in the folder
// three levels up at every launch, and that is no bundle for most programs. Only versions settled
// for a while are kept (a change within the same clock tick keeps the same times), and only on
// local file systems, whose folders are stamped by every change (not over a network).
class FoldersWithoutBundle {
 public:
  static FoldersWithoutBundle& shared() {
    static auto* folders =
        new FoldersWithoutBundle();  // never destroyed: decisions may run at exit
    return *folders;
  }

  // A folder whose version has moved on counts as unknown, so the caller looks into it again. Its
  // old entry stays until it is overwritten or the table is emptied.
  bool holds(const std::string& folder, const platform::FileVersion& version) const {
    std::lock_guard lock(mutex_);
    const auto found = folders_.find(folder);
    return found != folders_.end() && found->second == version;
  }

  // Keeps the folder when its version is settled, it lies on a local file system and neither
  // name is in it now.
  void keepIfSettled(const std::string& folder, const platform::FileVersion& version) {
    if (!version.settledFor(kSettle)) return;
    struct statfs volume {};
    if (::statfs(folder.c_str(), &volume) != 0 || !isLocal(volume.f_type)) return;
    struct stat entry {};
    for (const char* name : {"Contents", "Info.plist"}) {
      // Only ENOENT shows that a name is absent. A name that is there, even as a dangling link, or
      // another failure such as EACCES keeps the folder out of the table.
      if (::lstat((folder + "/" + name).c_str(), &entry) == 0 || errno != ENOENT) return;
    }
    // Locked only now, so the file system calls above do not hold up other threads' lookups.
    std::lock_guard lock(mutex_);
    // A full table is emptied whole instead of trimmed; the folders lost are merely looked into
    // again and kept anew.
    if (folders_.size() >= kMostFolders) folders_.clear();
    folders_[folder] = version;
  }

 private:
  static constexpr auto kSettle = std::chrono::milliseconds(20);
  static constexpr std::size_t kMostFolders = 1024;

  static bool isLocal(decltype(statfs::f_type) type) {
    constexpr unsigned long kLocal[] = {0xEF53 /* ext2/3/4 */, 0x58465342 /* XFS */,
                                        0x9123683E /* Btrfs */, 0xF2F52010 /* F2FS */,
                                        0x01021994 /* tmpfs */};
    return std::ranges::find(kLocal, static_cast<unsigned long>(type)) != std::end(kLocal);
  }

  mutable std::mutex mutex_;
  std::unordered_map<std::string, platform::FileVersion> folders_;
};

// The folder three levels above the file at `path` (its path's parent's parent's parent), for
// a path of four parts or more counting the root; nothing for a shorter one. A launch's plain
// absolute name is cut at its separators as the path would split it, without building a path of
// it: this is asked at every launch.
std::optional<std::string> folderThreeUp(const std::string& path) {
  if (path.starts_with('/') && !path.ends_with('/') && path.find("//") == std::string::npos) {
    std::string_view folder(path);
    // "/X.app/Contents/MacOS/X" is cut to "/X.app/Contents/MacOS", then "/X.app/Contents", then
    // "/X.app". "/a/b/c" ends at "/", while "/a/b" is down to "/" before the third cut and gives
    // nothing.
    for (int level = 0; level < 3; ++level) {
      if (folder.size() <= 1) return std::nullopt;  // fewer than four parts
      const auto slash = folder.rfind('/');
      // A slash at position 0 is the root itself and is kept: "/a" becomes "/", not an empty text.
      folder = folder.substr(0, slash == 0 ? 1 : slash);
    }
    return std::string(folder);
  }
  const std::filesystem::path file(path);
  // The root counts as a part, so "/a/b/c" has four and "/a/b" three, which agrees with the
  // cutting above.
  if (std::distance(file.begin(), file.end()) < 4) return std::nullopt;
  return file.parent_path().parent_path().parent_path().string();
}

// The embedded property list of one slice: the first segment whose name begins "__TEXT" (a
// 32-bit one decoded from the command's bytes), and in it the first section whose name begins
// "__info_plist", below the size cap, that holds a dictionary.
std::optional<platform::PlistValue::Dictionary> embeddedPlistOf(zv::MachOImage& image) {
  // Needed for the 32-bit segments below, whose records are decoded here from the command's raw
  // bytes.
  const bool swapped = image.isByteSwapped();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sections;  // offset, size
  bool found = false;
  for (const auto& command : image.loadCommands()) {
    if (const auto* segment = std::get_if<zv::Segment64Command>(&command)) {
      // The test is on the prefix, so "__TEXT_EXEC" would match too. The first match ends the
      // search through the commands, even when it has no "__info_plist" section.
      if (!startsWith(segment->segmentName(), "__TEXT")) continue;
      for (const auto& section : segment->sections()) {
        if (startsWith(zv::macho::nameText(section.sectname), "__info_plist"))
          sections.emplace_back(section.offset, section.size);
      }
      found = true;
    } else if (const auto* plain = std::get_if<zv::LoadCommand>(&command);
               plain && plain->command() == zv::macho::kLoadCommandSegment) {
      zv::DataReader reader(plain->data());
      auto segment = reader.read<zv::macho::SegmentCommand32>(0, swapped);
      // A 32-bit segment or section that cannot be decoded ends the whole search with nothing, not
      // just this command.
      if (!segment) return std::nullopt;
      if (!startsWith(zv::macho::nameText(segment->segname), "__TEXT")) continue;
      for (std::uint32_t i = 0; i < segment->nsects; ++i) {
        // The section records lie right behind the segment command, so they are read in turn
        // without giving an offset.
        auto section = reader.read<zv::macho::Section32>(std::nullopt, swapped);
        if (!section) return std::nullopt;
        if (startsWith(zv::macho::nameText(section->sectname), "__info_plist"))
          sections.emplace_back(section->offset, section->size);
      }
      found = true;
    }
    if (found) break;
  }
  for (const auto& [offset, size] : sections) {
    // A section that is too big, does not parse or holds no dictionary only passes the search on
    // to the next one, whereas one that cannot be read ends it with nothing.
    if (size >= zv::kMaxEmbeddedInfoPlistBytes) continue;
    auto bytes = image.readBytes(offset, static_cast<std::int64_t>(size), true);
    if (!bytes) return std::nullopt;
    auto plist = platform::parsePropertyList(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!plist) continue;
    if (const auto* dictionary = plist->as<platform::PlistValue::Dictionary>()) return *dictionary;
  }
  return std::nullopt;
}

}  // namespace

// Turns a path into that of the file to examine: links are followed, and a folder stands for its
// bundle's executable. Nothing comes back for an empty or missing path or for a folder without an
// executable. `bundle` is written only when the path leads to a folder, and may be null when the
// caller does not want it.
std::optional<std::string> QELFileInfo::resolvePath(const std::string& path,
                                                    std::optional<platform::Bundle>* bundle) {
  if (path.empty()) return std::nullopt;
  std::error_code error;
  const auto resolved = std::filesystem::canonical(std::filesystem::absolute(path, error), error);
  if (error) return std::nullopt;
  if (std::filesystem::is_directory(resolved, error)) {
    auto opened = platform::Bundle::open(resolved);
    if (bundle) *bundle = opened;
    auto executable = opened ? opened->executablePath() : std::nullopt;
    if (!executable) return std::nullopt;
    // lexically_normal() tidies the text without asking the disk, so links on the way to the
    // executable are not followed at this step.
    return executable->lexically_normal().string();
  }
  return resolved.string();
}

// There are three outcomes: an error, a record, or a null pointer as the success value when the
// file is empty. A caller has to check the pointer as well as the error.
std::expected<std::shared_ptr<QELFileInfo>, QELError> QELFileInfo::initWithPath(
    const std::string& path) {
  std::optional<platform::Bundle> bundle;
  const auto resolved = resolvePath(path, &bundle);
  if (!resolved || resolved->empty()) {
    return std::unexpected(
        fileInfoError(kErrorUnresolvedPath, path.empty() ? "Unable to resolve empty path"
                                                         : "Unable to resolve path: " + path));
  }
  std::shared_ptr<QELFileInfo> info(new QELFileInfo());
  info->path_ = *resolved;
  // Spares bundleLocked() its search three folders up. For a plain file bundleRef_ stays unset,
  // and the search runs at the first request.
  if (bundle) info->bundleRef_ = bundle;
  // The names come from the path as given, not as resolved: "/Apps/X.app" records "/apps/" and
  // "x.app", although path_ then names the executable inside.
  std::tie(info->directory_, info->filename_) = lowercaseNameParts(path);

  // This descriptor serves only the status and closes on return. file_ stays empty, so later reads
  // open path_ again.
  auto fd = info->getFileHandle();
  if (!fd) return std::unexpected(fd.error());
  struct stat status {};
  if (::fstat(fd->get(), &status) != 0) return std::unexpected(openError(errno));
  if (!info->takeStatus(status)) return std::shared_ptr<QELFileInfo>();
  return info;
}

// The caller keeps its own descriptor and may close it afterwards, because the record holds a
// duplicate that is also closed on exec.
std::expected<std::shared_ptr<QELFileInfo>, QELError> QELFileInfo::initWithOpenFile(
    int fd, const std::string& path) {
  auto kept = std::make_shared<const platform::UniqueFd>(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!*kept) return std::unexpected(openError(errno));
  return initWithOpenFile(std::move(kept), path);
}

// Shares ownership of the descriptor without duplicating it. The path is stored as given, neither
// resolved nor opened, and may be empty; the folder and file name then stay empty too.
std::expected<std::shared_ptr<QELFileInfo>, QELError> QELFileInfo::initWithOpenFile(
    std::shared_ptr<const platform::UniqueFd> kept, const std::string& path) {
  if (!kept || !*kept) return std::unexpected(openError(EBADF));
  std::shared_ptr<QELFileInfo> info(new QELFileInfo());
  struct stat status {};
  if (::fstat(kept->get(), &status) != 0) return std::unexpected(openError(errno));
  // A folder, pipe or device is refused with EINVAL, since the later reads rely on a fixed size
  // and on reading at an offset.
  if (!S_ISREG(status.st_mode)) return std::unexpected(openError(EINVAL));
  info->file_ = std::move(kept);
  info->path_ = path;
  if (!path.empty()) std::tie(info->directory_, info->filename_) = lowercaseNameParts(path);
  if (!info->takeStatus(status)) return std::shared_ptr<QELFileInfo>();
  return info;
}

// Returns false for an empty file, before the owner is recorded; both ways of making a record then
// drop it and return a null pointer.
bool QELFileInfo::takeStatus(const struct stat& status) {
  fileSize_ = static_cast<std::uint64_t>(status.st_size);
  if (fileSize_ == 0) return false;
  ownerUid_ = status.st_uid;
  ownerGid_ = status.st_gid;
  // Both conditions are needed: a setuid bit on a file owned by uid 501 does not count.
  isSetuidRoot_ = status.st_uid == 0 && (status.st_mode & S_ISUID);
  // A file owned by root, or by a uid without a password entry, gets no home folder, and
  // quarantineData() then has nothing to return.
  if (status.st_uid != 0) {
    if (auto entry = QELUserInfo::passwordEntry(status.st_uid)) fileOwnerHomeDir_ = entry->home;
  }
  return true;
}

// With a descriptor, the name under /proc/self/fd reaches the very file held open, whatever its
// path leads to by now. It means that file only within this process and only while the record
// keeps the descriptor.
std::string QELFileInfo::readablePath() const {
  return file_ ? "/proc/self/fd/" + std::to_string(file_->get()) : path_;
}

std::shared_ptr<zv::FileReader> QELFileInfo::openReader() const {
  auto fd = getFileHandle();
  return fd ? std::make_shared<zv::FileReader>(std::move(*fd)) : nullptr;
}

// The caller owns the descriptor it gets, whether it is a duplicate of the one held or a fresh
// opening of path_, so closing it leaves the record as it was.
std::expected<platform::UniqueFd, QELError> QELFileInfo::getFileHandle() const {
  if (file_) {
    auto duplicate = file_->duplicate();
    if (!duplicate) return std::unexpected(openError(errno));
    return duplicate;
  }
  auto fd = platform::openRegularFile(path_);
  if (!fd)
    return std::unexpected(
        fileInfoError(kErrorOpenFailed, "Unable to open file: " + fd.error().message()));
  return std::move(*fd);
}

// Two digits for each byte, high half first: 0xA7 becomes "a7", and a 32-byte digest gives 64
// characters.
std::string QELFileInfo::hashFromDigest(std::span<const std::uint8_t> digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (const auto byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

// With file_ the number is only borrowed and the owning part stays empty; otherwise the result
// owns the freshly opened descriptor and must outlive the use of its number. Callers detect a
// failure by a negative number.
QELFileInfo::Descriptor QELFileInfo::descriptor() const {
  if (file_) return Descriptor{{}, file_->get()};
  auto opened = getFileHandle();
  if (!opened) return Descriptor{};
  // The number is read before the move, which takes it out of `opened`.
  const int fd = opened->get();
  return Descriptor{std::move(*opened), fd};
}

// Asks the system anew at each call, unlike the size and owner kept since the record was made.
std::optional<struct stat> QELFileInfo::currentStatus() const {
  struct stat status {};
  if (file_) {
    if (::fstat(file_->get(), &status) != 0) return std::nullopt;
    return status;
  }
  // What opening the path would reach: a regular file, links followed.
  if (::stat(path_.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return status;
}

// Decided once for the record. The outer optional says that the question was settled; an empty
// inner one says that the file has no version to rely on, and this record then neither asks the
// shared cache nor fills it.
const std::optional<struct stat>& QELFileInfo::reusableVersionLocked() {
  if (reusableVersion_) return *reusableVersion_;
  // Made before the checks, so a failure in them is remembered as "no version" too.
  auto& version = reusableVersion_.emplace();
  const auto file = descriptor();
  struct stat status {};
  // The version is that of the descriptor read, and only while it has the size recorded and
  // cannot be changed unseen.
  if (file.fd >= 0 && ::fstat(file.fd, &status) == 0 &&
      static_cast<std::uint64_t>(status.st_size) == fileSize_ &&
      FileHashCache::versionHolds(file.fd))
    version = status;
  return version;
}

// Asked after a read, with the descriptor that was read. Without it, content that changed during
// the read could be stored under the earlier version and handed to other records.
bool QELFileInfo::stillVersion(int fd, const struct stat& version) {
  struct stat after {};
  return ::fstat(fd, &after) == 0 && FileHashCache::sameVersion(version, after) &&
         FileHashCache::versionHolds(fd);
}

std::optional<std::map<std::string, std::string>> QELFileInfo::hashesWithAlgorithmIds(
    const std::vector<std::string>& algorithmIds) {
  std::lock_guard lock(mutex_);
  if (!readHashesLocked(algorithmIds)) return std::nullopt;
  // A copy of the whole table, so it may also hold digests that earlier calls asked for.
  return hashes_;
}

std::expected<void, std::string> QELFileInfo::withHashes(
    const std::vector<std::string>& algorithmIds, const std::function<void(const Digests&)>& use) {
  std::lock_guard lock(mutex_);
  if (auto read = readHashesLocked(algorithmIds); !read) return read;
  // Runs with mutex_ held, on the record's own table. The reference must not be used after the
  // call, when another thread may be adding to the table.
  use(hashes_);
  return {};
}

// Fills hashes_ in one pass over the file, feeding all missing algorithms from the same buffer.
// Success does not promise an entry for each id: one without a usable algorithm is left out, so
// callers have to look it up.
std::expected<void, std::string> QELFileInfo::readHashesLocked(
    const std::vector<std::string>& algorithmIds) {
  // Only the algorithms not computed yet are read for; what was computed before stays.
  std::vector<std::string> missing;
  for (const auto& id : algorithmIds) {
    // An id given twice is taken once; otherwise two hash creators would do the same work.
    if (hashes_.contains(id) || std::find(missing.begin(), missing.end(), id) != missing.end())
      continue;
    missing.push_back(id);
  }
  if (missing.empty()) return {};

  // Digests of this very version computed before (by any record) are taken as they are.
  const auto& version = reusableVersionLocked();
  if (version) {
    // Ids found in the cache are dropped from `missing`, so when all are found the file's content
    // is not read.
    FileHashCache::shared().takeKept(*version, missing, hashes_);
    if (missing.empty()) return {};
  }
  std::vector<std::pair<std::string, zv::HashCreator>> started;
  for (const auto& id : missing) {
    const auto algorithm = algorithmFor(id);
    if (!algorithm) continue;
    if (auto creator = algorithm->makeHashCreator()) started.emplace_back(id, std::move(*creator));
  }
  // Ids without a usable algorithm are not an error; the table just lacks them.
  if (started.empty()) return {};

  auto fd = getFileHandle();
  if (!fd) return std::unexpected(fd.error().description);
  // Within a launch's decision the file is read only as far as the decision may read.
  const auto* launch = LaunchFacts::current();
  // Thrown, not returned, so it passes by callers that would turn an error into an empty answer,
  // as hash() does. Outside a launch current() gives null, and neither the size nor the time limit
  // applies.
  if (launch && fileSize_ > LaunchFacts::kMostDigestBytes)
    throw DecisionRefusal(fmt::format("a digest of its {} bytes is more than a decision reads ({})",
                                      fileSize_, LaunchFacts::kMostDigestBytes));
  // Without a deadline the latest possible time stands in, so the check in the loop needs no
  // special case.
  const auto readUntil = launch && launch->readUntil ? *launch->readUntil
                                                     : std::chrono::steady_clock::time_point::max();
  ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  ::posix_fadvise(fd->get(), 0, static_cast<off_t>(std::min(fileSize_, kMaxReadAhead)),
                  POSIX_FADV_WILLNEED);
  // takeStatus() refuses empty files, so the buffer has at least one byte. With none, pread()
  // would return 0 and look like the end of the file.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min(fileSize_, kMaxHashBuffer)));
  std::uint64_t done = 0;
  // Runs up to the recorded size, so bytes appended since are not digested. A file of 300000 bytes
  // takes a read of 262144 and one of 37856, or more when reads come back short.
  while (done < fileSize_) {
    if (std::chrono::steady_clock::now() > readUntil)
      throw DecisionRefusal(
          fmt::format("a digest of its {} bytes could not be made in the time a decision reads "
                      "({} bytes read)",
                      fileSize_, done));
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), fileSize_ - done));
    // pread() is given its own offset, so the result does not depend on a file position that a
    // duplicated descriptor shares with its original.
    const ssize_t got = ::pread(fd->get(), buffer.data(), want, static_cast<off_t>(done));
    // A signal cut the read off before it gave any bytes; `done` has not moved, so the same range
    // is asked for again.
    if (got < 0 && errno == EINTR) continue;
    // Nothing of a partial read is kept.
    if (got < 0) return std::unexpected(std::string("reading it failed: ") + std::strerror(errno));
    // The file has become shorter than its recorded size, and a digest of the remainder would pass
    // for one of the whole file.
    if (got == 0)
      return std::unexpected(fmt::format("it ended after {} of its {} bytes", done, fileSize_));
    for (auto& [id, creator] : started)
      creator.update(std::span(buffer.data(), static_cast<std::size_t>(got)));
    done += static_cast<std::uint64_t>(got);
  }
  // Holds only the digests made by this read, for the shared cache; hashes_ may have older ones as
  // well.
  FileHashCache::Digests computed;
  for (const auto& [id, creator] : started)
    computed[id] = hashes_[id] = hashFromDigest(creator.finalizedHash().digest);
  // Kept for later records only when the file did not change while it was read, and nobody
  // could change it unseen then.
  if (version && stillVersion(fd->get(), *version))
    FileHashCache::shared().store(*version, computed);
  return {};
}

std::optional<std::string> QELFileInfo::hash(std::string_view algorithmId) {
  const std::string id(algorithmId);
  {
    // The inner scope releases the lock before hashesWithAlgorithmIds() takes it again. If another
    // thread makes the digest in between, readHashesLocked() finds it in hashes_ and does not read
    // for it.
    std::lock_guard lock(mutex_);
    if (const auto found = hashes_.find(id); found != hashes_.end()) return found->second;
  }
  auto hashes = hashesWithAlgorithmIds({id});
  if (!hashes) return std::nullopt;
  const auto found = hashes->find(id);
  // The read succeeded, but the id has no usable algorithm.
  if (found == hashes->end()) return std::nullopt;
  return found->second;
}

// These names are the keys of the header list. Types not listed here share "unknown" and so share
// one entry there.
std::string QELFileInfo::nameForCPUType(std::int32_t cpuType) {
  switch (cpuType) {
    case zv::macho::kCpuTypeX86:
      return "i386";
    case zv::macho::kCpuTypePowerPC:
      return "ppc";
    case zv::macho::kCpuTypeX86_64:
      return "x86-64";
    case zv::macho::kCpuTypeArm64:
      return "arm64";
    case zv::macho::kCpuTypePowerPC64:
      return "ppc64";
  }
  return "unknown";
}

// Looks only at the start of the bytes and records offset 0; bytes that do not begin with a
// readable Mach-O header give nothing.
std::optional<MachHeaderWithOffset> QELFileInfo::parseSingleMachHeader(
    std::span<const std::uint8_t> bytes) {
  zv::DataReader reader(bytes);
  auto header = zv::MachOImageHeader::read(reader, 0, false);
  if (!header) return std::nullopt;
  return MachHeaderWithOffset::initWithData(header->raw, 0);
}

const std::vector<std::pair<std::string, MachHeaderWithOffset>>& QELFileInfo::headersLocked() {
  if (cachedHeaders_) return *cachedHeaders_;
  // The smallest Mach-O header takes 28 bytes, so a shorter file cannot hold one; the empty list
  // is remembered.
  if (fileSize_ <= 27) return cachedHeaders_.emplace();
  // Those of this very version read before (by any record) are taken as they are.
  const auto& version = reusableVersionLocked();
  if (version) {
    if (auto kept = FileHashCache::shared().findHeaders(*version))
      return cachedHeaders_.emplace(std::move(*kept));
  }
  // Made before the file is opened, so a failed opening is remembered as an empty list and not
  // tried again by this record.
  auto& headers = cachedHeaders_.emplace();
  auto fd = getFileHandle();
  if (!fd) return headers;
  const int read = fd->get();
  zv::FileReader reader(std::move(*fd));  // holds `read` open until the version is checked
  readHeaders(reader, headers);
  // An empty list is stored as well, which spares other records from parsing a file that is no
  // Mach-O image.
  if (version && stillVersion(read, *version))
    FileHashCache::shared().storeHeaders(*version, headers);
  return headers;
}

void QELFileInfo::readHeaders(zv::FileReader& reader,
                              std::vector<std::pair<std::string, MachHeaderWithOffset>>& headers) {
  const auto add = [&](std::string name, MachHeaderWithOffset header) {
    // A repeated name replaces the header but keeps its first position, which firstMachHeader()
    // relies on. Slices of x86-64, arm64 and arm64 again give two entries: x86-64 first, then
    // arm64 with the third slice's header.
    const auto same = std::find_if(headers.begin(), headers.end(),
                                   [&](const auto& entry) { return entry.first == name; });
    if (same != headers.end())
      same->second = header;
    else
      headers.emplace_back(std::move(name), header);
  };
  // Whatever the file's size: a thin image needs only its 28 header bytes.
  if (auto thin = zv::MachOImageHeader::read(reader, 0, false)) {
    add(nameForCPUType(thin->raw.cputype), MachHeaderWithOffset::initWithData(thin->raw, 0));
    return;
  }
  // A fat file: only as many records as the file holds, and of each slice only its header.
  auto fat = zv::MachOFatHeader::read(reader, zv::MachOFatHeader::Count::whatFits);
  if (!fat) return;
  for (const auto& architecture : fat->architectures) {
    auto slice = zv::MachOImageHeader::read(reader, architecture.offset, false);
    // A slice without a readable header is left out, and the remaining ones are still listed.
    if (!slice) continue;
    // Named by the fat file's record, not by the slice's own header. The offset counts from the
    // start of the file, so later reads can use it directly.
    add(nameForCPUType(architecture.rawCpuType),
        MachHeaderWithOffset::initWithData(slice->raw, architecture.offset));
  }
}

std::vector<std::pair<std::string, MachHeaderWithOffset>> QELFileInfo::machHeaders() {
  std::lock_guard lock(mutex_);
  // Returned as a copy, so callers can go through it without holding the lock.
  return headersLocked();
}

std::vector<std::string> QELFileInfo::architectures() {
  std::vector<std::string> names;
  for (const auto& [name, header] : machHeaders()) names.push_back(name);
  return names;
}

std::optional<MachHeaderWithOffset> QELFileInfo::firstMachHeader() {
  std::lock_guard lock(mutex_);
  const auto& headers = headersLocked();
  if (headers.empty()) return std::nullopt;
  return headers.front().second;
}

std::uint32_t QELFileInfo::machFileType() {
  const auto first = firstMachHeader();
  // 0xFFFFFFFF tells a file without any Mach-O header from one whose header gives a type.
  return first ? first->fields().filetype : 0xFFFFFFFF;
}

// Gives exactly `length` bytes or nothing, which lets callers index the result without checking
// its size.
std::optional<std::vector<std::uint8_t>> QELFileInfo::safeSubdataWithRange(
    std::uint64_t offset, std::uint64_t length) const {
  // Written as a subtraction because offset + length could wrap around; the first test keeps the
  // subtraction from going below zero. In a file of 100 bytes, offset 90 allows a length of 10 but
  // not 11.
  if (offset > fileSize_ || length > fileSize_ - offset) return std::nullopt;
  auto fd = getFileHandle();
  if (!fd) return std::nullopt;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::pread(fd->get(), bytes.data() + done, bytes.size() - done,
                                static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    // An end of file here means the file has shrunk since its size was recorded; the part already
    // read is dropped.
    if (got <= 0) return std::nullopt;
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

bool QELFileInfo::isScript() {
  // A file of one byte has no such range and so is no script.
  const auto bytes = safeSubdataWithRange(0, 2);
  return bytes && (*bytes)[0] == '#' && (*bytes)[1] == '!';
}

bool QELFileInfo::isXARArchive() {
  const auto bytes = safeSubdataWithRange(0, 4);
  return bytes && std::memcmp(bytes->data(), "xar!", 4) == 0;
}

// A disk image of this format ends in a 512-byte trailer that begins with "koly": in a file of
// 2048 bytes it is looked for at 1536. The size test also keeps the subtraction from wrapping.
bool QELFileInfo::isDMG() {
  if (fileSize_ < 512) return false;
  const auto bytes = safeSubdataWithRange(fileSize_ - 512, 4);
  return bytes && std::memcmp(bytes->data(), "koly", 4) == 0;
}

// True only when an i386 slice of file type 2 was read and its first load command is not a proper
// "__PAGEZERO" segment. Without such a slice, or when the command cannot be read, the answer is
// false.
bool QELFileInfo::isMissingPageZero() {
  std::optional<MachHeaderWithOffset> i386;
  for (const auto& [name, header] : machHeaders()) {
    if (name == "i386") i386 = header;
  }
  if (!i386 || i386->fields().filetype != 2) return false;
  // Load commands start right behind the 28-byte header, so for a slice at 4096 the first one is
  // read at 4124.
  const auto bytes = safeSubdataWithRange(i386->offset + zv::macho::MachHeader32::kSize,
                                          zv::macho::SegmentCommand32::kSize);
  if (!bytes) return false;
  // The header was kept in host order; its first command is in the file's own order.
  const auto magic = safeSubdataWithRange(i386->offset, 4);
  // The magic read as little-endian comes out reversed when the slice is big-endian; the command's
  // fields must then be swapped before they are compared.
  const bool swapped = magic && zv::macho::loadLittle32(magic->data()) == zv::macho::kCigam32;
  auto segment = zv::macho::SegmentCommand32::decode(bytes->data());
  if (swapped) segment = segment.byteSwapped();
  // The name alone is not enough: the segment must start at address 0, have a size and allow no
  // access at all, or it would not make null pointer accesses fault.
  const bool hasPageZero = segment.cmd == zv::macho::kLoadCommandSegment &&
                           zv::macho::nameText(segment.segname) == "__PAGEZERO" &&
                           segment.vmaddr == 0 && segment.vmsize != 0 && segment.maxprot == 0 &&
                           segment.initprot == 0;
  return !hasPageZero;
}

const std::optional<platform::Bundle>& QELFileInfo::bundleLocked() {
  if (bundleRef_) return *bundleRef_;
  // Refers to the stored value, so each early return below leaves "no bundle" remembered for this
  // record.
  auto& bundle = bundleRef_.emplace();
  // For X.app/Contents/MacOS/X, the folder three levels up.
  const auto folder = folderThreeUp(path_);
  if (!folder) return bundle;
  struct stat status {};
  if (::stat(folder->c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return bundle;
  // Taken before the folder is looked into. If an entry is added afterwards, the folder's version
  // differs from the one kept, and later lookups do not trust the old answer.
  const auto version = platform::FileVersion::of(status);
  auto& withoutBundle = FoldersWithoutBundle::shared();
  if (withoutBundle.holds(*folder, version)) return bundle;
  auto candidate = platform::Bundle::open(*folder);
  // A folder that opens as a bundle but has no identifier counts as none. If it holds "Contents"
  // or "Info.plist", keepIfSettled() does not keep it, and the next record opens it again.
  if (candidate && candidate->bundleIdentifier())
    bundle = std::move(candidate);
  else
    withoutBundle.keepIfSettled(*folder, version);
  return bundle;
}

std::optional<platform::Bundle> QELFileInfo::bundle() {
  std::lock_guard lock(mutex_);
  return bundleLocked();
}

std::optional<std::string> QELFileInfo::bundlePath() {
  // Only the path: the bundle with its information dictionary is not copied for it.
  std::lock_guard lock(mutex_);
  const auto& found = bundleLocked();
  if (!found) return std::nullopt;
  return found->path().string();
}

std::optional<platform::PlistValue::Dictionary> QELFileInfo::embeddedPlistLocked() {
  const auto& headers = headersLocked();
  if (headers.empty()) return std::nullopt;
  const auto& first = headers.front().second;
  // For another file type no section is read: the answer is what infoPlist() has already kept.
  // While infoPlist() is still looking that is nothing, so it goes on to the bundle.
  if (first.fields().filetype != 2) return infoDict_ ? *infoDict_ : std::nullopt;
  const auto reader = openReader();
  if (!reader) return std::nullopt;
  // Only the first slice listed is searched; a property list embedded in another one is not found.
  auto image = zv::MachOImage::parse(reader, first.offset);
  if (!image) return std::nullopt;
  return embeddedPlistOf(*image);
}

std::optional<platform::PlistValue::Dictionary> QELFileInfo::embeddedPlist() {
  std::lock_guard lock(mutex_);
  return embeddedPlistLocked();
}

// A property list embedded in the executable wins over the bundle's own. The outcome is kept even
// when neither exists, so the search is made once.
std::optional<platform::PlistValue::Dictionary> QELFileInfo::infoPlist() {
  std::lock_guard lock(mutex_);
  if (!infoDict_) {
    auto embedded = embeddedPlistLocked();
    if (!embedded) {
      const auto& bundle = bundleLocked();
      if (bundle) embedded = bundle->infoDictionary();
    }
    infoDict_ = std::move(embedded);
  }
  return *infoDict_;
}

std::optional<std::string> QELFileInfo::infoValue(const std::string& key) {
  const auto info = infoPlist();
  if (!info) return std::nullopt;
  const auto found = info->find(key);
  if (found == info->end()) return std::nullopt;
  return textOf(found->second);
}

std::optional<std::string> QELFileInfo::localizedBundleDisplayName() {
  if (const auto found = bundle()) {
    for (const char* key : {"CFBundleDisplayName", "CFBundleName"}) {
      auto name = found->localizedString(key);
      // An empty name is passed over like a missing one, so the next key or the plain display name
      // gets its turn.
      if (name && !name->empty()) return name;
    }
  }
  return bundleDisplayName();
}

// Read at the first call and kept as long as the process runs, so later changes to the file are
// not seen. A missing or unreadable file gives an empty catalog, in which no path is found.
const std::map<std::string, std::string>& QELFileInfo::systemSettingsAppexesCatalog() {
  static const std::map<std::string, std::string> catalog = [] {
    std::map<std::string, std::string> entries;
    const auto file = platform::SystemRoot::resolve(
        std::filesystem::path(zv::Constants::Directory::defaultAgentDirectoryPath) /
        "SystemSettingsFilePathsAndTargets.plist");
    auto plist = platform::readPropertyListFile(file);
    const auto* top = plist ? plist->as<platform::PlistValue::Dictionary>() : nullptr;
    if (!top) return entries;
    for (const auto& [name, value] : *top) {
      const auto* entry = value.as<platform::PlistValue::Dictionary>();
      if (!entry) continue;
      const auto* filePath = value.find("FilePath");
      const auto* target = value.find("Target");
      // Entries lacking either text are left out. The catalog is keyed by the file path, not by
      // the entry's name.
      if (filePath && target && filePath->as<std::string>() && target->as<std::string>())
        entries[*filePath->as<std::string>()] = *target->as<std::string>();
    }
    return entries;
  }();
  return catalog;
}

bool QELFileInfo::isSystemSettingsAppex() {
  const auto path = bundlePath();
  if (!path || !infoPlist()) return false;
  // The bundle's path must match the catalog's text exactly, letter case included.
  return systemSettingsAppexesCatalog().contains(*path);
}

std::optional<platform::PlistValue::Dictionary> QELFileInfo::quarantineData() {
  // takeStatus() sets this while the record is being made, so it is read before taking the lock.
  if (!fileOwnerHomeDir_) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (quarantineDict_) return *quarantineDict_;
  // Refers to the stored value, so a missing attribute or one that does not parse is remembered as
  // "no record" and not read again.
  auto& record = quarantineDict_.emplace();
  auto fd = getFileHandle();
  if (!fd) return record;
  const auto text = quarantine::attribute(fd->get(), quarantine::kAttribute);
  if (!text) return record;
  auto properties = quarantine::parseAttribute(*text, ownerUid_ == ::geteuid());
  if (!properties) return record;
  // With this key present the properties are taken as they are, and the events are not consulted.
  if (properties->contains("LSQuarantineIsOwnedByCurrentUser")) {
    record = std::move(properties);
    return record;
  }
  const auto event = properties->find("LSQuarantineEventIdentifier");
  if (event == properties->end()) return record;
  const auto identifier = *event->second.as<std::string>();
  // The remaining details come from the quarantine events under the owner's home folder, which is
  // why a record without one stops at the top.
  record = quarantine::completeFromEvents(*fileOwnerHomeDir_, identifier, std::move(*properties));
  return record;
}

std::optional<std::string> QELFileInfo::quarantineText(const std::string& key) {
  const auto record = quarantineData();
  if (!record) return std::nullopt;
  const auto found = record->find(key);
  if (found == record->end()) return std::nullopt;
  // A value of another kind, such as the date under the time stamp key, gives nothing.
  if (const auto* text = found->second.as<std::string>()) return *text;
  return std::nullopt;
}

std::optional<std::string> QELFileInfo::quarantineDataURL() {
  return quarantineText("LSQuarantineDataURL");
}
std::optional<std::string> QELFileInfo::quarantineRefererURL() {
  return quarantineText("LSQuarantineOriginURL");
}
std::optional<std::string> QELFileInfo::quarantineAgentBundleID() {
  return quarantineText("LSQuarantineAgentBundleIdentifier");
}

// Reads the record itself because quarantineText() passes on text only, and this value has to be a
// date.
std::optional<std::chrono::system_clock::time_point> QELFileInfo::quarantineTimestamp() {
  const auto record = quarantineData();
  if (!record) return std::nullopt;
  const auto found = record->find("LSQuarantineTimeStamp");
  if (found == record->end()) return std::nullopt;
  if (const auto* date = found->second.as<platform::PlistValue::Date>()) return *date;
  return std::nullopt;
}

std::optional<std::vector<std::string>> QELFileInfo::metadataItemWhereFroms() {
  std::lock_guard lock(mutex_);
  // Read once, absent origins too: every download filter of an evaluation asks again.
  if (itemWhereFromsRead_) return itemWhereFroms_;
  // Those of this very version read before (by any record): setting an attribute stamps the
  // change time, so a version keeps its attributes.
  const auto& version = reusableVersionLocked();
  if (version) {
    // The outer optional says that the origins of this version are known; the inner value may
    // still be empty, meaning that the file has none.
    if (auto kept = FileHashCache::shared().findOrigins(*version)) {
      itemWhereFromsRead_ = true;
      itemWhereFroms_ = std::move(*kept);
      return itemWhereFroms_;
    }
  }
  const auto file = descriptor();
  // The flag is not set here, so a file that could not be opened is tried again at the next call.
  if (file.fd < 0) return std::nullopt;
  std::vector<std::string> origins;
  // The origin comes before the referrer, and empty values are left out. With only a referrer the
  // list has one entry, so a position does not tell which attribute it came from.
  for (const auto name : {quarantine::kOriginAttribute, quarantine::kReferrerAttribute}) {
    if (auto value = quarantine::attribute(file.fd, name); value && !value->empty())
      origins.push_back(std::move(*value));
  }
  itemWhereFromsRead_ = true;
  // Without any origin the optional stays empty, so callers get no list instead of an empty one.
  if (!origins.empty()) itemWhereFroms_ = std::move(origins);
  if (version && stillVersion(file.fd, *version))
    FileHashCache::shared().storeOrigins(*version, itemWhereFroms_);
  return itemWhereFroms_;
}

}  // namespace qel
