/*
 * Keeps account changes on disk as JSON records in one folder until they are removed as settled.
 * Writes go through ensureFolder(), an encoder and writeRecord(). Reads go through a size-limited
 * file read, a parse that does not throw and, for all but the plain user list, a decoder; a file
 * that fails on the way is logged and moved aside, so that the others can still be used. Nothing
 * is cached: the files are the state, and each call reads or replaces a file whole.
 * passwordChangeState() touches no file and only compares a recorded change with the password
 * stored now.
 */
#include "localsecurity/recovery/AccountChangeJournal.h"

#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/contracts/model/JsonDecoding.h"
#include "localsecurity/LocalSecurityLog.h"
#include "platform/files/AtomicFile.h"

namespace zv::localsecurity {
namespace {

// pendingReports() picks its files by this ending. The two fixed names below do not end this way,
// which keeps them out of the reports although they lie in the same folder.
constexpr std::string_view kReportSuffix = ".report.json";
constexpr std::string_view kCreatedUsersFile = "created-users.json";
constexpr std::string_view kServiceAccountPasswordFile = "service-account-password.json";
// A report names a handful of accounts; anything larger is not one.
constexpr std::uintmax_t kMaximumRecordBytes = 1 << 20;

namespace Key {
// These names are the format on disk, shared by the encoders and the decoders. A record written
// before a restart is read after it, so renaming a required key makes the records already there
// unreadable, and renaming an optional one such as newHash makes its value look as if it had not
// been recorded.
constexpr std::string_view eventId = "eventId";
constexpr std::string_view policyId = "policyId";
constexpr std::string_view targetId = "targetId";
constexpr std::string_view accounts = "accounts";
constexpr std::string_view kind = "kind";
constexpr std::string_view name = "name";
constexpr std::string_view passwords = "passwords";
constexpr std::string_view accountName = "accountName";
constexpr std::string_view encryptedPassword = "encryptedPassword";
constexpr std::string_view passwordChangeId = "passwordChangeId";
constexpr std::string_view previousHash = "previousHash";
constexpr std::string_view newHash = "newHash";
constexpr std::string_view users = "users";
constexpr std::string_view passwordHash = "passwordHash";
constexpr std::string_view accountMade = "accountMade";
}  // namespace Key

constexpr std::string_view kUser = "user";
constexpr std::string_view kGroup = "group";

// Reads errno, so it has to be called right after the failing system call, before another call can
// overwrite it.
std::error_code lastError() { return {errno, std::generic_category()}; }

// Stored passwords are kept as the account files keep them: root's only.
platform::AtomicWriteOptions recordOptions() {
  return platform::AtomicWriteOptions::rootOwned(0600);
}

// The record's text, wiped once written: it holds stored passwords.
std::expected<void, std::error_code> writeRecord(const std::filesystem::path& file,
                                                 const nlohmann::ordered_json& json) {
  auto text = json.dump() + "\n";
  auto written = platform::writeFileAtomically(file, text, recordOptions());
  explicit_bzero(text.data(), text.size());
  return written;
}

// The two optional fields are written only when set, so a missing key is what stands for none. A
// change whose outcome is not noted yet has no newHash key.
nlohmann::ordered_json encoded(const PendingPasswordChange& change) {
  nlohmann::ordered_json entry{{Key::accountName, change.accountName},
                               {Key::encryptedPassword, change.encryptedPassword},
                               {Key::previousHash, change.previousHash}};
  if (change.passwordChangeId) entry[Key::passwordChangeId] = change.passwordChangeId->uuidString();
  if (change.newHash) entry[Key::newHash] = *change.newHash;
  return entry;
}

nlohmann::ordered_json encoded(const PendingReport& report) {
  nlohmann::ordered_json json;
  json[Key::eventId] = report.eventId.uuidString();
  json[Key::policyId] = report.policyId.uuidString();
  json[Key::targetId] = report.targetId.uuidString();
  // ordered_json keeps its members in a vector, so adding a key can move those already there. This
  // reference holds only until the next key is added: the accounts have to be filled in before the
  // passwords array is created.
  auto& accounts = json[Key::accounts] = nlohmann::ordered_json::array();
  for (const auto& account : report.accounts)
    accounts.push_back(
        {{Key::kind, account.kind == PendingReport::AccountKind::user ? kUser : kGroup},
         {Key::name, account.name}});
  auto& passwords = json[Key::passwords] = nlohmann::ordered_json::array();
  for (const auto& change : report.passwords) passwords.push_back(encoded(change));
  return json;
}

std::expected<PendingPasswordChange, JsonDecodingError> decodedPasswordChange(
    const nlohmann::json& entry) {
  PendingPasswordChange change;
  // Each key is paired with the address of the member it fills, so one loop decodes the three
  // required strings and stops at the first that is missing or of another type.
  for (const auto& [key, field] : {std::pair{Key::accountName, &change.accountName},
                                   std::pair{Key::encryptedPassword, &change.encryptedPassword},
                                   std::pair{Key::previousHash, &change.previousHash}}) {
    auto text = JsonFields::string(entry, key);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  // An absent key means no id was granted, but a value that is present and does not decode refuses
  // the entry, rather than passing for a change without an id.
  if (entry.contains(Key::passwordChangeId)) {
    auto id = JsonFields::uuid(entry, Key::passwordChangeId);
    if (!id) return std::unexpected(id.error());
    change.passwordChangeId = *id;
  }
  if (entry.contains(Key::newHash)) {
    auto hash = JsonFields::string(entry, Key::newHash);
    if (!hash) return std::unexpected(hash.error());
    change.newHash = std::move(*hash);
  }
  return change;
}

// One bad entry refuses the whole report, so a caller does not get part of one: if the second of
// two accounts has the kind "team", the first is not returned either.
std::expected<PendingReport, JsonDecodingError> decoded(const nlohmann::json& json) {
  if (auto object = JsonFields::requireObject(json); !object)
    return std::unexpected(object.error());
  PendingReport report;
  auto eventId = JsonFields::uuid(json, Key::eventId);
  if (!eventId) return std::unexpected(eventId.error());
  auto policyId = JsonFields::uuid(json, Key::policyId);
  if (!policyId) return std::unexpected(policyId.error());
  auto targetId = JsonFields::uuid(json, Key::targetId);
  if (!targetId) return std::unexpected(targetId.error());
  report.eventId = *eventId;
  report.policyId = *policyId;
  report.targetId = *targetId;
  // Both lists have to be present even when they hold nothing: encoded() writes [] for a report
  // without accounts or passwords, so a missing key means a damaged record, not an empty list.
  const auto list = [&json](std::string_view key) -> JsonFields::Result<nlohmann::json> {
    const auto found = json.find(key);
    if (found == json.end() || !found->is_array())
      return std::unexpected(JsonDecodingError::wrongType(key, "an array"));
    return *found;
  };
  auto accounts = list(Key::accounts);
  if (!accounts) return std::unexpected(accounts.error());
  for (const auto& entry : *accounts) {
    auto kind = JsonFields::string(entry, Key::kind);
    if (!kind) return std::unexpected(kind.error());
    auto name = JsonFields::string(entry, Key::name);
    if (!name) return std::unexpected(name.error());
    // Has to come before the conditional below, which would take any kind other than "user" for a
    // group.
    if (*kind != kUser && *kind != kGroup)
      return std::unexpected(JsonDecodingError::wrongType(Key::kind, "\"user\" or \"group\""));
    report.accounts.push_back(
        {*kind == kUser ? PendingReport::AccountKind::user : PendingReport::AccountKind::group,
         std::move(*name)});
  }
  auto passwords = list(Key::passwords);
  if (!passwords) return std::unexpected(passwords.error());
  for (const auto& entry : *passwords) {
    auto change = decodedPasswordChange(entry);
    if (!change) return std::unexpected(change.error());
    report.passwords.push_back(std::move(*change));
  }
  return report;
}

nlohmann::ordered_json encoded(const PendingServiceAccountPassword& pending) {
  return {{Key::accountName, pending.accountName},
          {Key::previousHash, pending.previousHash},
          {Key::accountMade, pending.accountMade},
          {Key::passwordHash, pending.passwordHash},
          {Key::encryptedPassword, pending.encryptedPassword}};
}

std::expected<PendingServiceAccountPassword, JsonDecodingError> decodedServiceAccountPassword(
    const nlohmann::json& json) {
  if (auto object = JsonFields::requireObject(json); !object)
    return std::unexpected(object.error());
  PendingServiceAccountPassword pending;
  for (const auto& [key, field] : {std::pair{Key::accountName, &pending.accountName},
                                   std::pair{Key::previousHash, &pending.previousHash},
                                   std::pair{Key::passwordHash, &pending.passwordHash},
                                   std::pair{Key::encryptedPassword, &pending.encryptedPassword}}) {
    auto text = JsonFields::string(json, key);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  // get<bool>() throws on a value of another type, so the type is checked first; 1 or "true" is
  // refused. The key is required because the member's default, false, would otherwise pass for a
  // recorded answer.
  const auto made = json.find(Key::accountMade);
  if (made == json.end() || !made->is_boolean())
    return std::unexpected(JsonDecodingError::wrongType(Key::accountMade, "a truth value"));
  pending.accountMade = made->get<bool>();
  return pending;
}

}  // namespace

// Example with the old hash A. Stored A gives notMade. Stored B gives made, whether B was noted as
// the new hash or none was. Stored C with B noted gives changedSince. If A is not accepted, stored
// B gives made only when B was noted, and undecided otherwise.
PasswordChangeState passwordChangeState(const PendingPasswordChange& change,
                                        const std::optional<std::string>& storedNow,
                                        bool previousHashAccepted) {
  if (!storedNow) return PasswordChangeState::unknown;
  // A recorded old password the files would not take is damage, not the account's password:
  // only the recorded new one can say what happened.
  if (!previousHashAccepted)
    return change.newHash && *storedNow == *change.newHash ? PasswordChangeState::made
                                                           : PasswordChangeState::undecided;
  // Compared before the noted new hash, so an account that has its old password again counts as
  // not made even if the record says that the change once succeeded.
  if (*storedNow == change.previousHash) return PasswordChangeState::notMade;
  // Without a noted outcome the tool wrote the new one before the daemon could note it: nothing
  // else changes passwords between the note and the next start.
  if (!change.newHash || *storedNow == *change.newHash) return PasswordChangeState::made;
  return PasswordChangeState::changedSince;
}

// Touches no file. The folder is made by the first write, so the reading methods have to cope with
// its absence.
AccountChangeJournal::AccountChangeJournal(std::filesystem::path folder)
    : folder_(std::move(folder)), logger_(localSecurityLogger(LogCategory::changeJournal)) {}

std::expected<void, std::error_code> AccountChangeJournal::ensureFolder() const {
  struct stat status {};
  if (::lstat(folder_.c_str(), &status) != 0) {
    if (errno != ENOENT) return std::unexpected(lastError());
    // EEXIST means that something took the name after the first lstat(). That is no failure yet:
    // the second lstat() looks at what is there now, and the directory check below decides.
    if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(lastError());
    if (::lstat(folder_.c_str(), &status) != 0) return std::unexpected(lastError());
  }
  // A link or a file at the name is not the journal.
  if (!S_ISDIR(status.st_mode))
    return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  return {};
}

// The file name comes from the event id alone, so writing a report again under its id replaces the
// file, and remove() can find it without reading it.
std::filesystem::path AccountChangeJournal::reportFile(const Uuid& eventId) const {
  return folder_ / (eventId.uuidString() + std::string(kReportSuffix));
}

std::expected<void, std::error_code> AccountChangeJournal::write(const PendingReport& report) {
  if (auto folder = ensureFolder(); !folder) return folder;
  return writeRecord(reportFile(report.eventId), encoded(report));
}

// A file that is already gone counts as removed, so the call can be repeated.
std::expected<void, std::error_code> AccountChangeJournal::remove(const Uuid& eventId) {
  if (::unlink(reportFile(eventId).c_str()) != 0 && errno != ENOENT)
    return std::unexpected(lastError());
  return {};
}

// Once moved, the file is out of the way of later reads and its content is still there to look at.
// If the move fails, it stays under its name and the next read comes across it again.
void AccountChangeJournal::moveAsideUnreadable(const std::filesystem::path& file,
                                               const std::string& why) const {
  const auto aside = platform::moveAside(file, "unreadable");
  logger_.error("The account change record {} is unreadable ({}); {}", file.string(), why,
                aside ? "moved aside to " + aside->string() : "left in place");
}

std::vector<PendingReport> AccountChangeJournal::pendingReports() {
  std::vector<PendingReport> reports;
  std::error_code error;
  // No folder is the normal state before the first write and gives an empty list. The error
  // argument keeps the check from throwing.
  if (!std::filesystem::is_directory(folder_, error)) return reports;
  platform::removeAbandonedTemporaryFiles(folder_);
  std::vector<std::filesystem::path> files;
  // The names are gathered before any file is handled, because moving one aside changes the folder
  // the iterator walks through.
  for (const auto& entry : std::filesystem::directory_iterator(folder_, error))
    if (entry.path().filename().string().ends_with(kReportSuffix)) files.push_back(entry.path());
  // Directory order is unspecified; sorting makes it repeatable. The order is by event id and says
  // nothing about which change came first.
  std::ranges::sort(files);
  for (const auto& file : files) {
    auto text = platform::readWholeFile(
        file, {.maxBytes = kMaximumRecordBytes, .followLinks = false, .trustedOwnerOnly = true});
    if (!text) {
      moveAsideUnreadable(file, text.error().message());
      continue;
    }
    // With these arguments parse() does not throw: malformed text gives a discarded value, which
    // is no object, and ends in the unreadable branch below. The report has its own copies of the
    // strings, so the text can be wiped before the result is looked at.
    auto report = decoded(nlohmann::json::parse(*text, nullptr, false));
    explicit_bzero(text->data(), text->size());
    if (!report) {
      moveAsideUnreadable(file, report.error().description());
      continue;
    }
    reports.push_back(std::move(*report));
  }
  return reports;
}

std::expected<void, std::error_code> AccountChangeJournal::writeServiceAccountPassword(
    const PendingServiceAccountPassword& pending) {
  if (auto folder = ensureFolder(); !folder) return folder;
  return writeRecord(folder_ / kServiceAccountPasswordFile, encoded(pending));
}

// As with remove(), a missing file counts as success.
std::expected<void, std::error_code> AccountChangeJournal::removeServiceAccountPassword() {
  if (::unlink((folder_ / kServiceAccountPasswordFile).c_str()) != 0 && errno != ENOENT)
    return std::unexpected(lastError());
  return {};
}

std::optional<PendingServiceAccountPassword> AccountChangeJournal::pendingServiceAccountPassword() {
  const auto file = folder_ / kServiceAccountPasswordFile;
  auto text = platform::readWholeFile(
      file, {.maxBytes = kMaximumRecordBytes, .followLinks = false, .trustedOwnerOnly = true});
  if (!text) {
    // No file is the usual case and means that no change is pending, so it is not logged. Other
    // read failures also return none; only the log tells the two apart.
    if (text.error() != std::errc::no_such_file_or_directory)
      moveAsideUnreadable(file, text.error().message());
    return std::nullopt;
  }
  auto pending = decodedServiceAccountPassword(nlohmann::json::parse(*text, nullptr, false));
  explicit_bzero(text->data(), text->size());
  if (!pending) {
    moveAsideUnreadable(file, pending.error().description());
    return std::nullopt;
  }
  return std::move(*pending);
}

// A missing list and an unreadable one both come back empty, so callers go on as if no user were
// unfinished; for the unreadable one the log has the reason.
std::vector<std::string> AccountChangeJournal::createdUsers() {
  const auto file = folder_ / kCreatedUsersFile;
  auto text = platform::readWholeFile(
      file, {.maxBytes = kMaximumRecordBytes, .followLinks = false, .trustedOwnerOnly = true});
  if (!text) {
    if (text.error() != std::errc::no_such_file_or_directory)
      moveAsideUnreadable(file, text.error().message());
    return {};
  }
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  const auto users = json.is_object() ? json.find(Key::users) : json.end();
  // The conversion below throws on an entry that is no string, so all entries are checked first.
  // An empty array passes and gives an empty list.
  if (users == json.end() || !users->is_array() ||
      !std::ranges::all_of(*users, [](const auto& name) { return name.is_string(); })) {
    moveAsideUnreadable(file, "not a list of users");
    return {};
  }
  return users->get<std::vector<std::string>>();
}

std::expected<void, std::error_code> AccountChangeJournal::writeCreatedUsers(
    const std::vector<std::string>& names) {
  // An empty list is kept as no file at all. This comes before ensureFolder(), so clearing the
  // list does not create the folder; a missing folder is ENOENT too.
  if (names.empty()) {
    if (::unlink((folder_ / kCreatedUsersFile).c_str()) != 0 && errno != ENOENT)
      return std::unexpected(lastError());
    return {};
  }
  if (auto folder = ensureFolder(); !folder) return folder;
  nlohmann::ordered_json json;
  json[Key::users] = names;
  return writeRecord(folder_ / kCreatedUsersFile, json);
}

// A name already on the list is success without a write, so recording a user twice leaves one
// entry.
std::expected<void, std::error_code> AccountChangeJournal::recordCreatedUser(
    const std::string& name) {
  auto names = createdUsers();
  if (std::ranges::find(names, name) != names.end()) return {};
  names.push_back(name);
  return writeCreatedUsers(names);
}

bool AccountChangeJournal::isUnfinishedUser(const std::string& name) {
  const auto names = createdUsers();
  return std::ranges::find(names, name) != names.end();
}

// A name that is not on the list is success without a write. Removing "user1" from a list that
// holds only "user1" leaves it empty, and writeCreatedUsers() then deletes the file.
std::expected<void, std::error_code> AccountChangeJournal::removeCreatedUser(
    const std::string& name) {
  auto names = createdUsers();
  if (std::erase(names, name) == 0) return {};
  return writeCreatedUsers(names);
}

}  // namespace zv::localsecurity
