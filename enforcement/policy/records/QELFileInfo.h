#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "enforcement/policy/records/MachHeaderWithOffset.h"

namespace zv {
class FileReader;
}
#include "platform/bundle/Bundle.h"
#include "platform/io/UniqueFd.h"
#include "platform/plist/PropertyList.h"

namespace qel {

// An error of the enforcement family: a domain, a code and a description.
struct QELError {
  std::string domain;
  std::int64_t code = 0;
  std::string description;
};

// One file as the enforcement family sees it: its resolved path, name parts, size and owner
// facts, then, each computed on first request and kept, its hashes by algorithm GUID, its
// Mach-O headers, its bundle and Info.plist (embedded in the executable first), its quarantine
// record and its download origins. Records are shared between threads (through the process
// records they belong to); one lock serialises the first computation of each value.
//
// A record made from an open file (a launch's, which the kernel handed over) reads every fact
// of the file through that file, never by its path: a name deleted, renamed over or bound
// elsewhere while the launch waits changes nothing of what is decided. Its path is only its
// name, for path rules and logs. Folder and file names are lower-cased by Unicode's rule, the
// one the filters use for their paths.
//
// Linux stand-ins: the quarantine record is the "user.com.apple.quarantine" extended attribute
// ("flags;hex time;agent;event id"), completed from the owner's quarantine-events database;
// the download origins are the "user.xdg.origin.url" and "user.xdg.referrer.url" attributes.
class QELFileInfo {
 public:
  static constexpr std::string_view kErrorDomain = "com.velmora.qel.fileinfo";
  static constexpr std::int64_t kErrorUnresolvedPath = 260;
  static constexpr std::int64_t kErrorOpenFailed = 280;

  // Hash algorithms by their GUIDs (upper case, compared as text).
  static constexpr std::string_view kMD5 = "144DBCA2-6F60-4F57-BE20-921170055F39";
  static constexpr std::string_view kSHA1 = "3BC0E8A0-CAA1-40E0-B705-C8D990C0BABF";
  static constexpr std::string_view kSHA256 = "1A160EE1-61C1-41F2-8758-A7562E84B358";
  static constexpr std::string_view kSHA384 = "6ACC421A-B43C-48A0-B9CA-D80DD241CF72";
  static constexpr std::string_view kSHA512 = "43F85437-2E39-4CA5-869D-1853F0698FCB";

  // The file at a path (a bundle folder stands for its executable). Fails with code 260 when
  // the path cannot be resolved and 280 when the file cannot be opened (a FIFO, device or
  // folder is never opened); an empty file gives no record (nullptr) and no error.
  static std::expected<std::shared_ptr<QELFileInfo>, QELError> initWithPath(
      const std::string& path);
  // The file open at `fd` (a duplicate is kept for the record's life), named `path` in the
  // agent's own mount namespace; an empty path: it has no name there, and no path rule applies
  // to it (its folder and file name are empty too). Fails with code 280 when it is not a
  // regular file; an empty file gives no record.
  static std::expected<std::shared_ptr<QELFileInfo>, QELError> initWithOpenFile(
      int fd, const std::string& path);
  // The same for a descriptor the record may keep as it is, shared with its other holders (a
  // launch's event): no duplicate is made.
  static std::expected<std::shared_ptr<QELFileInfo>, QELError> initWithOpenFile(
      std::shared_ptr<const platform::UniqueFd> file, const std::string& path);

  // The path with links resolved, made absolute and standardised; a folder stands for its
  // bundle's executable (nothing when it has none) and the bundle is handed out. Nothing when
  // nothing is there.
  static std::optional<std::string> resolvePath(const std::string& path,
                                                std::optional<platform::Bundle>* bundle = nullptr);
  static std::string hashFromDigest(std::span<const std::uint8_t> digest);
  static std::string nameForCPUType(std::int32_t cpuType);
  // The 28 header bytes in host order of a Mach-O header at the start of `bytes`, or nothing.
  static std::optional<MachHeaderWithOffset> parseSingleMachHeader(
      std::span<const std::uint8_t> bytes);
  // File path to target of the System Settings app extensions, read once per process from
  // "SystemSettingsFilePathsAndTargets.plist" in the agent directory (empty without it).
  static const std::map<std::string, std::string>& systemSettingsAppexesCatalog();

  bool isSetuidRoot() const { return isSetuidRoot_; }
  const std::string& path() const { return path_; }
  const std::string& directory() const { return directory_; }
  const std::string& filename() const { return filename_; }
  std::uint64_t fileSize() const { return fileSize_; }
  uid_t ownerUid() const { return ownerUid_; }
  gid_t ownerGid() const { return ownerGid_; }
  const std::optional<std::string>& fileOwnerHomeDir() const { return fileOwnerHomeDir_; }

  // An open, read-only descriptor of the file: of the file the record was made from, or else of
  // the regular file at `path` (opened without blocking).
  std::expected<platform::UniqueFd, QELError> getFileHandle() const;
  // The file's status now: of the file the record was made from, or else of the regular file
  // at `path`. Nothing when it cannot be read.
  std::optional<struct stat> currentStatus() const;
  // A path that opens this very file, for readers that take paths (the signature check): the
  // kept file's own descriptor link, or else `path`.
  std::string readablePath() const;

  // The digests of the requested algorithms (GUIDs) merged into those computed before, all
  // missing ones in one read of the file; unknown GUIDs are ignored. Nothing when the file
  // cannot be read whole (and nothing is kept of that read). Within a launch's decision
  // (LaunchFacts) the read is bounded: a file of more than kMostDigestBytes, or a read not done
  // by the decision's reading time, throws DecisionRefusal naming the file's size.
  std::optional<std::map<std::string, std::string>> hashesWithAlgorithmIds(
      const std::vector<std::string>& algorithmIds);
  // The same digests handed to `use` as the record holds them, without a copy (a launch's
  // filters ask at every launch); where the above gives nothing, why, without calling it.
  using Digests = std::map<std::string, std::string>;
  std::expected<void, std::string> withHashes(const std::vector<std::string>& algorithmIds,
                                              const std::function<void(const Digests&)>& use);
  std::optional<std::string> MD5() { return hash(kMD5); }
  std::optional<std::string> SHA1() { return hash(kSHA1); }
  std::optional<std::string> SHA256() { return hash(kSHA256); }
  std::optional<std::string> SHA384() { return hash(kSHA384); }
  std::optional<std::string> SHA512() { return hash(kSHA512); }

  // CPU name to header, in the file's order; a later slice of one name replaces an earlier.
  std::vector<std::pair<std::string, MachHeaderWithOffset>> machHeaders();
  std::vector<std::string> architectures();
  std::optional<MachHeaderWithOffset> firstMachHeader();
  std::uint32_t machFileType();
  bool isMachO() { return !machHeaders().empty(); }
  bool isFat() { return machHeaders().size() >= 2; }
  bool isExecutable() { return machFileType() == 2; }
  bool isDylib() { return machFileType() == 6; }
  bool isBundle() { return machFileType() == 8; }
  bool isKext() { return machFileType() == 11; }
  bool isScript();
  bool isXARArchive();
  bool isDMG();
  bool isMissingPageZero();
  bool isSystemSettingsAppex();

  std::optional<platform::Bundle> bundle();
  std::optional<std::string> bundlePath();
  std::optional<platform::PlistValue::Dictionary> infoPlist();
  std::optional<platform::PlistValue::Dictionary> embeddedPlist();
  std::optional<std::string> bundleIdentifier() { return infoValue("CFBundleIdentifier"); }
  std::optional<std::string> bundleName() { return infoValue("CFBundleName"); }
  std::optional<std::string> bundleDisplayName() { return infoValue("CFBundleDisplayName"); }
  std::optional<std::string> bundleVersion() { return infoValue("CFBundleVersion"); }
  std::optional<std::string> bundleShortVersionString() {
    return infoValue("CFBundleShortVersionString");
  }
  std::optional<std::string> bundleApplicationCategory() {
    return infoValue("LSApplicationCategoryType");
  }
  std::optional<std::string> bundleExecutable() { return infoValue("CFBundleExecutable"); }
  std::optional<std::string> bundleGetInfoString() { return infoValue("CFBundleGetInfoString"); }
  std::optional<std::string> bundleMinSysVerString() { return infoValue("LSMinimumSystemVersion"); }
  std::optional<std::string> localizedBundleDisplayName();

  // Only for files whose owner has a home folder; nothing for others, every time.
  std::optional<platform::PlistValue::Dictionary> quarantineData();
  std::optional<std::string> quarantineDataURL();
  std::optional<std::string> quarantineRefererURL();
  std::optional<std::string> quarantineAgentBundleID();
  std::optional<std::chrono::system_clock::time_point> quarantineTimestamp();

  // Kept once found; asked again while there are none.
  std::optional<std::vector<std::string>> metadataItemWhereFroms();

  // Exactly `length` bytes at `offset`, or nothing; each call opens the file anew.
  std::optional<std::vector<std::uint8_t>> safeSubdataWithRange(std::uint64_t offset,
                                                                std::uint64_t length) const;

 private:
  QELFileInfo() = default;
  // Size, owner and set-id facts of the record's file; false for an empty file.
  bool takeStatus(const struct stat& status);
  // A Mach-O reader over the record's file, or nullptr.
  std::shared_ptr<zv::FileReader> openReader() const;
  // The record's file to read at `fd`: its own kept descriptor (not owned), or one opened by
  // path (owned); fd < 0 when it cannot be opened.
  struct Descriptor {
    platform::UniqueFd owned;
    int fd = -1;
  };
  Descriptor descriptor() const;
  // The version of the file (its fstat) under which what is read of its content may be kept
  // and reused by later records, checked once per record: nothing where it may not (see
  // FileHashCache::versionHolds). Mutex held.
  const std::optional<struct stat>& reusableVersionLocked();
  // hashesWithAlgorithmIds' reading into hashes_; why, where it gives nothing. Mutex held.
  std::expected<void, std::string> readHashesLocked(const std::vector<std::string>& algorithmIds);
  // Whether the file at `fd` still has `version` and nobody can change it unseen: what was
  // read of it since `version` was taken may be kept.
  static bool stillVersion(int fd, const struct stat& version);
  static void readHeaders(zv::FileReader& reader,
                          std::vector<std::pair<std::string, MachHeaderWithOffset>>& headers);
  std::optional<std::string> hash(std::string_view algorithmId);
  std::optional<std::string> infoValue(const std::string& key);
  std::optional<std::string> quarantineText(const std::string& key);
  const std::vector<std::pair<std::string, MachHeaderWithOffset>>& headersLocked();
  const std::optional<platform::Bundle>& bundleLocked();
  std::optional<platform::PlistValue::Dictionary> embeddedPlistLocked();

  bool isSetuidRoot_ = false;
  std::string path_;
  std::string directory_;
  std::string filename_;
  std::uint64_t fileSize_ = 0;
  uid_t ownerUid_ = 0;
  gid_t ownerGid_ = 0;
  std::optional<std::string> fileOwnerHomeDir_;
  std::shared_ptr<const platform::UniqueFd> file_;  // the file the record was made from

  std::recursive_mutex mutex_;
  std::map<std::string, std::string> hashes_;
  std::optional<std::optional<platform::Bundle>> bundleRef_;  // outer: looked up
  std::optional<std::optional<platform::PlistValue::Dictionary>> infoDict_;
  std::optional<std::optional<platform::PlistValue::Dictionary>> quarantineDict_;
  std::optional<std::vector<std::pair<std::string, MachHeaderWithOffset>>> cachedHeaders_;
  std::optional<std::optional<struct stat>> reusableVersion_;  // outer: checked
  std::optional<std::vector<std::string>> itemWhereFroms_;
  bool itemWhereFromsRead_ = false;
};

}  // namespace qel
