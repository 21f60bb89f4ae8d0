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
#include <string_view>
#include <unordered_map>

#include "platform/directory/AdministratorsGroup.h"
#include "platform/directory/linux/AccountTool.h"
#include "platform/files/FileVersion.h"
#include "platform/io/TextHash.h"
#include "platform/io/UniqueFd.h"
#include "platform/plist/PropertyList.h"
#include "platform/process/CommandRunner.h"

namespace platform {
namespace {

// How long one change of the account files may take before the tool is stopped.
constexpr std::chrono::seconds kToolTimeLimit{30};
// The shadow suite's tool at its fixed place, never one found on a search path.
constexpr const char* kGroupTool = "/usr/bin/gpasswd";

// The fields between separators, a trailing empty one kept; none for an empty line. The strings
// of `fields` are reused, as a file's lines are split one after the other.
void splitFields(std::string_view line, char separator, std::vector<std::string>& fields) {
  std::size_t count = 0;
  if (!line.empty()) {
    for (std::size_t start = 0;;) {
      const auto end = line.find(separator, start);
      const auto field = line.substr(start, end == std::string_view::npos ? end : end - start);
      if (count < fields.size())
        fields[count].assign(field);
      else
        fields.emplace_back(field);
      ++count;
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  fields.resize(count);
}

std::vector<std::string> splitFields(std::string_view line, char separator) {
  std::vector<std::string> fields;
  splitFields(line, separator, fields);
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
void forEachEntry(std::string_view text, std::size_t fieldCount, Each each) {
  std::vector<std::string> fields;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    splitFields(line, ':', fields);
    if (fields.size() < fieldCount || fields[0].empty()) continue;
    each(fields);
  }
}

// How many entries a file's text may hold at most: its lines.
std::size_t lineCount(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count(text, '\n')) + 1;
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

using ShadowFactsByName = std::unordered_map<std::string, ShadowFacts>;

ShadowFactsByName shadowFacts(const std::string& text) {
  ShadowFactsByName facts;
  facts.reserve(lineCount(text));
  // Users share few change days: each day's property list is made once.
  std::unordered_map<std::int64_t, std::vector<std::uint8_t>> policyOfDay;
  forEachEntry(text, 8, [&](const std::vector<std::string>& f) {
    const auto lastChange = f[2].empty() ? std::optional<std::int64_t>(0) : dayCount(f[2]);
    const auto expiry = f[7].empty() ? std::optional<std::int64_t>() : dayCount(f[7]);
    if (!lastChange || (!f[7].empty() && !expiry)) return;
    auto [policy, isNew] = policyOfDay.try_emplace(*lastChange);
    if (isNew) {
      PlistValue::Dictionary dictionary;
      if (*lastChange > 0)
        dictionary.emplace("passwordLastSetTime", static_cast<double>(*lastChange) * 86400.0);
      const auto bytes =
          serializePropertyList(PlistValue(std::move(dictionary)), PlistFormat::Binary);
      policy->second.assign(bytes.begin(), bytes.end());
    }
    facts.try_emplace(f[0], ShadowFacts{{ShadowEntry::State::present, expiry}, policy->second});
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

// Users' names by their ids' text (the first entry of each id), by passwd file: a name needs
// no other file, so a change of the shadow file parses nothing again for it.
struct ParsedNames {
  using NameById = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;
  struct Entry {
    FileVersion version;
    std::shared_ptr<const NameById> names;
  };
  std::mutex mutex;
  std::map<std::string, Entry, std::less<>> files;
};

ParsedNames& parsedNames() {
  static auto* names = new ParsedNames();  // never destroyed: lookups may run during exit
  return *names;
}

class AccountFilesNode : public DirectoryNode {
 public:
  AccountFilesNode(std::string path, std::filesystem::path prefix, AccountToolRun run)
      : path_(std::move(path)), prefix_(std::move(prefix)), run_(std::move(run)) {}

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

  std::expected<std::optional<std::string>, DirectoryError> userNameForId(
      std::string_view id) override {
    auto names = readNames();
    if (!names) return std::unexpected(names.error());
    const auto found = (*names)->find(id);
    if (found == (*names)->end()) return std::nullopt;
    return found->second;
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
    result->reserve(lineCount(text->text));
    if (users) {
      auto shadowText = readAccountFile(shadow);
      // A file this process may not read (it is root's) is kept by the version it shows, so
      // that its records are still shared.
      shadowVersion = shadowText ? std::optional(shadowText->version) : versionOf(shadow);
      const auto facts = shadowText ? shadowFacts(shadowText->text) : ShadowFactsByName();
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

  // The names of the users of the passwd file, parsed again only when it has changed: a stat
  // tells whether the names kept are still its own.
  std::expected<std::shared_ptr<const ParsedNames::NameById>, DirectoryError> readNames() const {
    const auto file = (prefix_ / "etc/passwd").string();
    auto& cache = parsedNames();
    if (const auto current = versionOf(file)) {
      std::lock_guard lock(cache.mutex);
      if (const auto found = cache.files.find(file);
          found != cache.files.end() && found->second.version == *current)
        return found->second.names;
    }
    const auto text = readAccountFile(file);
    if (!text)
      return std::unexpected(DirectoryError{kDirectoryFileUnreadable, "Cannot read " + file});
    auto names = std::make_shared<ParsedNames::NameById>();
    names->reserve(lineCount(text->text));
    // The entries the user records are made of: as many fields, and a name.
    forEachEntry(text->text, 7,
                 [&](const std::vector<std::string>& f) { names->try_emplace(f[2], f[0]); });
    if (isSettled(text->version)) {
      std::lock_guard lock(cache.mutex);
      if (cache.files.size() >= kMaxParsedFiles) cache.files.clear();
      cache.files[file] = {text->version, names};
    }
    return names;
  }

  // gpasswd [--root P] -a|-d USER -- GROUP: the user is the option's own argument and "--"
  // ends the options, so no name can become one; unsafe names never get this far.
  std::expected<void, DirectoryError> runGroupTool(const char* change, const DirectoryRecord& user,
                                                   const DirectoryRecord& group) const {
    if (!isSafeAccountName(user.name) || !isSafeAccountName(group.name))
      return std::unexpected(DirectoryError{kDirectoryRecordNotFound, "Unsafe account name."});
    return runAccountTool(run_, kGroupTool, prefix_, "--root",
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
  AccountToolRun run_;
};

}  // namespace

void AccountFilesDirectory::setSettledAgeForTesting(std::chrono::seconds age) {
  settledAge = age.count();
}

AccountFilesDirectory::AccountFilesDirectory(std::filesystem::path prefix, AccountToolRun run)
    : prefix_(std::move(prefix)), run_(std::move(run)) {}

std::expected<std::shared_ptr<DirectoryNode>, DirectoryError> AccountFilesDirectory::openNode(
    std::string_view path) {
  if (path != kLocalDefaultNode && path != kSearchNode)
    return std::unexpected(DirectoryError{2000, "Unknown node name."});
  return std::make_shared<AccountFilesNode>(std::string(path), prefix_, run_);
}

}  // namespace platform
