#include "platform/directory/linux/AccountFilesDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "platform/directory/AdministratorsGroup.h"
#include "platform/directory/linux/AccountTool.h"
#include "platform/files/FileVersion.h"
#include "platform/io/UniqueFd.h"
#include "platform/plist/PropertyList.h"
#include "platform/process/CommandRunner.h"

namespace platform {
namespace {

// How long one change of the account files may take before the tool is stopped.
constexpr std::chrono::seconds kToolTimeLimit{30};
// The shadow suite's tool at its fixed place, never one found on a search path.
constexpr const char* kGroupTool = "/usr/bin/gpasswd";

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

// The version of a file, or nothing when it cannot be seen.
std::optional<FileVersion> versionOf(const std::filesystem::path& file) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) return std::nullopt;
  return FileVersion::of(status);
}

struct FileText {
  FileVersion version;
  std::string text;
};

// The whole file and the version it was read at; the errno when it cannot be read.
std::expected<FileText, int> readAccountFile(const std::filesystem::path& file) {
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status {};
  if (!fd || ::fstat(fd.get(), &status) != 0) return std::unexpected(errno);
  FileText read{FileVersion::of(status), {}};
  char buffer[8192];
  ssize_t count = 0;
  while ((count = ::read(fd.get(), buffer, sizeof buffer)) > 0) read.text.append(buffer, count);
  if (count < 0) return std::unexpected(errno);
  return read;
}

// A change within the clock's granularity of the last one could leave a version as it is, so
// records read from a file changed just now are not kept.
bool isSettled(const FileVersion& version) {
  return version.settledFor(std::chrono::seconds(settledAge.load()));
}

// The lines of an account file that hold at least `fieldCount` fields and a name.
template <typename Each>
void forEachEntry(const std::string& text, std::size_t fieldCount, Each each) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.front() == '#') continue;
    auto fields = splitFields(line, ':');
    if (fields.size() < fieldCount || fields[0].empty()) continue;
    each(fields);
  }
}

std::optional<std::int64_t> dayCount(const std::string& field) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (field.empty() || error != std::errc() || end != field.data() + field.size() || value < 0)
    return std::nullopt;
  return value;
}

// What the shadow file says of each user: the expiry day, and the property list of the last
// password change ("passwordLastSetTime", the change day in seconds; absent for no day or 0).
// A line the shadow suite would not read (too few fields, days that are no numbers) is no entry.
struct ShadowFacts {
  ShadowEntry entry;
  std::vector<std::uint8_t> policyData;
};

std::map<std::string, ShadowFacts, std::less<>> shadowFacts(const std::string& text) {
  std::map<std::string, ShadowFacts, std::less<>> facts;
  forEachEntry(text, 8, [&](const std::vector<std::string>& f) {
    const auto lastChange = f[2].empty() ? std::optional<std::int64_t>(0) : dayCount(f[2]);
    const auto expiry = f[7].empty() ? std::optional<std::int64_t>() : dayCount(f[7]);
    if (!lastChange || (!f[7].empty() && !expiry)) return;
    PlistValue::Dictionary policy;
    if (*lastChange > 0)
      policy.emplace("passwordLastSetTime", static_cast<double>(*lastChange) * 86400.0);
    const auto bytes = serializePropertyList(PlistValue(std::move(policy)), PlistFormat::Binary);
    facts.try_emplace(f[0], ShadowFacts{{ShadowEntry::State::present, expiry},
                                        std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
  });
  return facts;
}

struct ParsedFiles {
  std::mutex mutex;
  struct Entry {
    FileVersion version;
    // Users: the shadow file's version, nothing when it could not be seen.
    std::optional<FileVersion> shadowVersion;
    DirectoryNode::SharedRecords records;
  };
  // By file and the administrators group's name, which the group records carry.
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
    if (recordType == kRecordTypeUsers || recordType == kRecordTypeGroups)
      return readRecords(recordType);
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
    // The group tool can only drop a listed name; the primary group lives in the user's entry.
    if (isPrimaryGroup(user, group))
      return std::unexpected(DirectoryError{
          kDirectoryPrimaryGroupMember, "The group " + group.name + " is the primary group of " +
                                            user.name + ", who cannot be removed from it."});
    return runGroupTool("-d", user, group);
  }

 private:
  // The records, parsed again only when a file they come from is another or has changed since
  // it was last parsed: every launch decision looks accounts up. Users come from passwd and
  // shadow, groups from group.
  std::expected<SharedRecords, DirectoryError> readRecords(std::string_view recordType) const {
    const bool users = recordType == kRecordTypeUsers;
    const auto file = prefix_ / (users ? "etc/passwd" : "etc/group");
    const auto shadow = prefix_ / "etc/shadow";
    const auto administrators = users ? std::string() : AdministratorsGroup::localName();
    const auto key = file.string() + '\n' + administrators;
    auto& cache = parsedFiles();
    // A stat of each file tells whether the records kept are still theirs: the files are opened
    // (and the watched file systems told of an open) only when one changed.
    if (const auto current = versionOf(file)) {
      const auto currentShadow = users ? versionOf(shadow) : std::nullopt;
      std::lock_guard lock(cache.mutex);
      if (const auto found = cache.files.find(key); found != cache.files.end() &&
                                                    found->second.version == *current &&
                                                    found->second.shadowVersion == currentShadow)
        return found->second.records;
    }
    auto text = readAccountFile(file);
    if (!text)
      return std::unexpected(
          DirectoryError{kDirectoryFileUnreadable, "Cannot read " + file.string()});
    std::optional<FileVersion> shadowVersion;
    auto result = std::make_shared<std::vector<DirectoryRecord>>();
    if (users) {
      auto shadowText = readAccountFile(shadow);
      // A file this process may not read (it is root's) is kept by the version it shows, so
      // that its records are still shared.
      shadowVersion = shadowText ? std::optional(shadowText->version) : versionOf(shadow);
      const auto facts = shadowText ? shadowFacts(shadowText->text)
                                    : std::map<std::string, ShadowFacts, std::less<>>();
      // No shadow file means no entries; one that cannot be read leaves every entry unknown.
      const auto absent = !shadowText && shadowText.error() != ENOENT
                              ? ShadowEntry::State::unreadable
                              : ShadowEntry::State::missing;
      forEachEntry(text->text, 7, [&](const std::vector<std::string>& f) {
        auto record = userRecord(f);
        const auto known = facts.find(f[0]);
        if (known == facts.end()) {
          record.shadow = ShadowEntry{absent, std::nullopt};
        } else {
          record.shadow = known->second.entry;
          record.dataAttributes.emplace(
              kAttributeAccountPolicyData,
              std::vector<std::vector<std::uint8_t>>{known->second.policyData});
        }
        result->push_back(std::move(record));
      });
    } else {
      forEachEntry(text->text, 4, [&](const std::vector<std::string>& f) {
        result->push_back(groupRecord(f, administrators));
      });
    }
    SharedRecords records = std::move(result);
    if (isSettled(text->version) && (!shadowVersion || isSettled(*shadowVersion))) {
      std::lock_guard lock(cache.mutex);
      if (cache.files.size() >= kMaxParsedFiles) cache.files.clear();
      cache.files[key] = {text->version, shadowVersion, records};
    }
    return records;
  }

  // gpasswd [--root P] -a|-d USER -- GROUP: the user is the option's own argument and "--"
  // ends the options, so no name can become one; unsafe names never get this far.
  std::expected<void, DirectoryError> runGroupTool(const char* change, const DirectoryRecord& user,
                                                   const DirectoryRecord& group) const {
    if (!isSafeAccountName(user.name) || !isSafeAccountName(group.name))
      return std::unexpected(DirectoryError{kDirectoryRecordNotFound, "Unsafe account name."});
    return runAccountTool(&runCommand, kGroupTool, prefix_, "--root",
                          {change, user.name, "--", group.name}, kToolTimeLimit);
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

  // The administrators group also carries its built-in record name.
  static DirectoryRecord groupRecord(const std::vector<std::string>& f,
                                     const std::string& administrators) {
    DirectoryRecord record{std::string(kRecordTypeGroups), f[0], {}};
    auto names = std::vector{f[0]};
    if (f[0] == administrators) names.emplace_back(AdministratorsGroup::kBuiltInRecordName);
    record.attributes.emplace(kAttributeRecordName, std::move(names));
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
