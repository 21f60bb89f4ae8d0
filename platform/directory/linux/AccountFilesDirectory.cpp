#include "platform/directory/linux/AccountFilesDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/files/FileVersion.h"
#include "platform/io/UniqueFd.h"
#include "platform/process/CommandRunner.h"

namespace platform {
namespace {

// How long one change of the account files may take before the tool is stopped.
constexpr std::chrono::seconds kToolTimeLimit{30};
// The shadow suite's tool at its fixed place, never one found on a search path.
constexpr const char* kGroupTool = "/usr/bin/gpasswd";
// How much of the tool's complaint its caller logs.
constexpr std::size_t kMaximumReasonBytes = 512;

std::vector<std::string> splitFields(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, separator)) fields.push_back(field);
  if (!line.empty() && line.back() == separator) fields.emplace_back();
  return fields;
}

// Files changed this recently are not remembered.
constexpr std::chrono::seconds kSettledAge{2};
std::atomic<std::chrono::seconds::rep> settledAge{kSettledAge.count()};
// Prefixes are few (one on a real machine, one per fixture in tests).
constexpr std::size_t kMaxParsedFiles = 64;

struct ParsedFiles {
  std::mutex mutex;
  struct Entry {
    FileVersion version;
    DirectoryNode::SharedRecords records;
  };
  std::map<std::string, Entry> files;
};

ParsedFiles& parsedFiles() {
  static auto* files = new ParsedFiles();  // never destroyed: lookups may run during exit
  return *files;
}

class AccountFilesNode : public DirectoryNode {
 public:
  AccountFilesNode(std::string path, std::filesystem::path prefix)
      : path_(std::move(path)), prefix_(std::move(prefix)) {}

  const std::string& path() const override { return path_; }

  std::expected<std::vector<DirectoryRecord>, DirectoryError> records(
      std::string_view recordType) override {
    auto shared = sharedRecords(recordType);
    if (!shared) return std::unexpected(shared.error());
    return **shared;
  }

  std::expected<SharedRecords, DirectoryError> sharedRecords(std::string_view recordType) override {
    if (recordType == kRecordTypeUsers) return readFile("etc/passwd", recordType, 7);
    if (recordType == kRecordTypeGroups) return readFile("etc/group", recordType, 4);
    return std::unexpected(DirectoryError{2, "Unsupported record type."});
  }

  std::expected<std::vector<std::string>, DirectoryError> searchPath() override {
    return std::vector<std::string>{std::string(kLocalDefaultNode)};
  }

  std::expected<void, DirectoryError> addMember(const DirectoryRecord& user,
                                                const DirectoryRecord& group) override {
    return runGroupTool("-a", user, group);
  }

  std::expected<void, DirectoryError> removeMember(const DirectoryRecord& user,
                                                   const DirectoryRecord& group) override {
    return runGroupTool("-d", user, group);
  }

 private:
  // The file's records, parsed again only when the file is another or has changed since it was
  // last parsed: every launch decision looks accounts up.
  std::expected<SharedRecords, DirectoryError> readFile(const char* name,
                                                        std::string_view recordType,
                                                        size_t fieldCount) const {
    const auto file = prefix_ / name;
    auto& cache = parsedFiles();
    // One stat tells whether the records kept are still those of the file: it is opened (and
    // the watched file systems told of an open) only when it changed.
    struct stat current {};
    if (::stat(file.c_str(), &current) == 0) {
      std::lock_guard lock(cache.mutex);
      if (const auto found = cache.files.find(file.string());
          found != cache.files.end() && found->second.version == FileVersion::of(current))
        return found->second.records;
    }
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0)
      return std::unexpected(DirectoryError{5, "Cannot read " + file.string()});
    const auto version = FileVersion::of(status);
    std::string text;
    char buffer[8192];
    ssize_t count = 0;
    while ((count = ::read(fd.get(), buffer, sizeof buffer)) > 0) text.append(buffer, count);
    if (count < 0) return std::unexpected(DirectoryError{5, "Cannot read " + file.string()});
    auto result = std::make_shared<std::vector<DirectoryRecord>>();
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line.front() == '#') continue;
      auto fields = splitFields(line, ':');
      if (fields.size() < fieldCount || fields[0].empty()) continue;
      result->push_back(recordType == kRecordTypeUsers ? userRecord(fields) : groupRecord(fields));
    }
    SharedRecords records = std::move(result);
    // A change within the clock's granularity of this one could leave the version as it is, so
    // a file changed just now is parsed again next time too.
    const auto changed = std::max(std::chrono::seconds(status.st_mtim.tv_sec),
                                  std::chrono::seconds(status.st_ctim.tv_sec));
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    if (now - changed >= std::chrono::seconds(settledAge.load())) {
      std::lock_guard lock(cache.mutex);
      if (cache.files.size() >= kMaxParsedFiles) cache.files.clear();
      cache.files[file.string()] = {version, records};
    }
    return records;
  }

  // gpasswd [--root P] -a|-d USER -- GROUP: the user is the option's own argument and "--"
  // ends the options, so no name can become one; unsafe names never get this far.
  std::expected<void, DirectoryError> runGroupTool(const char* change, const DirectoryRecord& user,
                                                   const DirectoryRecord& group) const {
    if (!isSafeAccountName(user.name) || !isSafeAccountName(group.name))
      return std::unexpected(DirectoryError{kDirectoryRecordNotFound, "Unsafe account name."});
    std::vector<std::string> arguments{kGroupTool};
    if (prefix_ != "/") {
      arguments.push_back("--root");
      arguments.push_back(std::filesystem::absolute(prefix_).lexically_normal().string());
    }
    arguments.insert(arguments.end(), {change, user.name, "--", group.name});
    auto result = runCommand(arguments, {.timeout = kToolTimeLimit});
    if (!result) return std::unexpected(DirectoryError{-14167, result.error()});
    if (result->exitedWith(0)) return {};
    std::string reason = result->timedOut
                             ? "gpasswd did not finish in time"
                             : "gpasswd failed with status " + std::to_string(result->exitStatus);
    if (auto text = result->standardError; !text.empty()) {
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      reason += ": " + text.substr(0, kMaximumReasonBytes);
    }
    return std::unexpected(DirectoryError{-14167, reason});
  }

  static DirectoryRecord userRecord(const std::vector<std::string>& f) {
    DirectoryRecord record{std::string(kRecordTypeUsers), f[0], {}};
    record.attributes.emplace(kAttributeRecordName, std::vector{f[0]});
    record.attributes.emplace(kAttributeUniqueID, std::vector{f[2]});
    record.attributes.emplace(kAttributePrimaryGroupID, std::vector{f[3]});
    record.attributes.emplace(kAttributeRealName, std::vector{f[4].substr(0, f[4].find(','))});
    record.attributes.emplace(kAttributeHomeDirectory, std::vector{f[5]});
    record.attributes.emplace(kAttributeUserShell, std::vector{f[6]});
    return record;
  }

  static DirectoryRecord groupRecord(const std::vector<std::string>& f) {
    DirectoryRecord record{std::string(kRecordTypeGroups), f[0], {}};
    record.attributes.emplace(kAttributeRecordName, std::vector{f[0]});
    record.attributes.emplace(kAttributePrimaryGroupID, std::vector{f[2]});
    std::vector<std::string> members;
    for (auto& member : splitFields(f[3], ','))
      if (!member.empty()) members.push_back(member);
    if (!members.empty()) record.attributes.emplace(kAttributeGroupMembership, members);
    return record;
  }

  std::string path_;
  std::filesystem::path prefix_;
};

}  // namespace

void AccountFilesDirectory::setSettledAgeForTesting(std::chrono::seconds age) {
  settledAge = age.count();
}

AccountFilesDirectory::AccountFilesDirectory(std::filesystem::path prefix)
    : prefix_(std::move(prefix)) {}

std::expected<std::shared_ptr<DirectoryNode>, DirectoryError> AccountFilesDirectory::openNode(
    std::string_view path) {
  if (path != kLocalDefaultNode && path != kSearchNode)
    return std::unexpected(DirectoryError{2000, "Unknown node name."});
  return std::make_shared<AccountFilesNode>(std::string(path), prefix_);
}

}  // namespace platform
