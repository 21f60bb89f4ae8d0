/*
 * Changes the accounts below a prefix and checks passwords against them. Changes to users, groups
 * and passwords go through runTool to the system's account tools, while the AccountsService files
 * are edited here and replaced whole. A name must pass the account name check before it becomes a
 * tool argument, an input line or part of a file path. Reading goes to the files themselves:
 * checkPassword combines directory records with the hash in the shadow file, and lowestFreeGroupId
 * scans the group file.
 */
#include "platform/directory/linux/AccountFileChanges.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <set>
#include <sstream>

#include "platform/directory/AdministratorsGroup.h"
#include "platform/directory/linux/AccountFilesDirectory.h"
#include "platform/directory/linux/AccountTool.h"
#include "platform/files/AtomicFile.h"

namespace platform {
namespace {

constexpr const char* kUserAdd = "/usr/sbin/useradd";
constexpr const char* kUserMod = "/usr/sbin/usermod";
constexpr const char* kUserDel = "/usr/sbin/userdel";
constexpr const char* kGroupAdd = "/usr/sbin/groupadd";
constexpr const char* kPasswordTool = "/usr/sbin/chpasswd";
// Account files and settings are small; anything larger is not one.
constexpr std::uintmax_t kMaximumAccountFileBytes = 16 << 20;

std::unexpected<DirectoryError> unsafeName() {
  return std::unexpected(DirectoryError{kDirectoryRecordNotFound, "Unsafe account name."});
}

// Blank lines are kept and a final line break adds no extra line, so changeAccountsServiceFile can
// join the lines again unaltered.
std::vector<std::string> textLines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// Empty fields are kept so that positions stay fixed: "ada::1" gives "ada", "" and "1". The result
// has at least one field even for an empty line, so callers may read the first one unchecked.
std::vector<std::string> colonFields(const std::string& line) {
  std::vector<std::string> result;
  std::size_t start = 0;
  for (std::size_t colon; (colon = line.find(':', start)) != std::string::npos; start = colon + 1)
    result.push_back(line.substr(start, colon - start));
  result.push_back(line.substr(start));
  return result;
}

// The whole text must be a number that fits: "27" gives 27, while "", "27x", " 27" and an
// overflowing number give nothing.
std::optional<std::int64_t> decimalNumber(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The user's hash in the text of a shadow file: nothing when the user has no entry.
std::optional<std::string> hashIn(const std::string& shadowText, std::string_view name) {
  for (const auto& line : textLines(shadowText)) {
    const auto f = colonFields(line);
    // A line without a second field is passed over, and the first entry of that name wins.
    if (f.size() >= 2 && f[0] == name) return f[1];
  }
  return std::nullopt;
}

// The user's hash from the shadow file: nothing when the user has no entry or the file cannot
// be read.
std::optional<std::string> storedHash(const std::filesystem::path& shadow, std::string_view name) {
  auto text = readWholeFile(shadow, {.maxBytes = kMaximumAccountFileBytes, .followLinks = false});
  if (!text) return std::nullopt;
  auto hash = hashIn(*text, name);
  // The text holds the hashes of the other users too; the wanted one has been copied out by now.
  explicit_bzero(text->data(), text->size());
  return hash;
}

// crypt_r with the stored hash as setting; compared in constant time; every copy of the
// password and the work area zeroed.
bool hashMatches(std::string_view password, const std::string& hash) {
  // A locked ("!"), disabled ("*") or empty password matches nothing.
  if (hash.empty() || hash.front() == '!' || hash.front() == '*') return false;
  // crypt_r reads a C string and would stop at the NUL, so a password "ab", NUL, "cd" would match
  // the hash of "ab".
  if (password.find('\0') != std::string_view::npos) return false;
  std::string phrase(password);
  // make_unique zeroes the work area, which crypt_r needs before its first use.
  auto data = std::make_unique<crypt_data>();
  const char* computed = crypt_r(phrase.c_str(), hash.c_str(), data.get());
  // libcrypt can report a failure by a string starting with "*" instead of null. Comparing the
  // lengths first keeps CRYPTO_memcmp within both buffers.
  const bool matches = computed != nullptr && computed[0] != '*' &&
                       std::string_view(computed).size() == hash.size() &&
                       CRYPTO_memcmp(computed, hash.data(), hash.size()) == 0;
  explicit_bzero(phrase.data(), phrase.size());
  explicit_bzero(data.get(), sizeof(crypt_data));
  return matches;
}

// A hash libcrypt can check a password against: what it makes of a password with the text as
// its setting keeps the text's setting (up to the last "$", or the two salt characters of the
// traditional method) and its length. Only the characters of the methods' encodings occur.
bool isCryptHash(std::string_view text) {
  static constexpr std::string_view kHashCharacters =
      "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz$=,";
  if (text.size() < 2 || text.find_first_not_of(kHashCharacters) != std::string_view::npos)
    return false;
  const std::string setting(text);
  auto data = std::make_unique<crypt_data>();
  // Which password is hashed does not matter, as only the form of the result is compared; the
  // empty one will do.
  const char* computed = crypt_r("", setting.c_str(), data.get());
  if (computed == nullptr || computed[0] == '*') return false;
  const std::string_view made(computed);
  // In "$6$ab$xyz" the last "$" is at position 5, so the first 6 characters, "$6$ab$", must come
  // back unchanged. Without a leading "$" only the first 2 are compared.
  const auto settingLength = text.front() == '$' ? text.rfind('$') + 1 : 2;
  return made.size() == text.size() &&
         made.substr(0, settingLength) == text.substr(0, settingLength);
}

// The name is also a file name in the AccountsService folders.
bool isSafeFileName(std::string_view name) {
  // isSafeAccountName lets "/", "." and ".." through, and as file names these would lead out of
  // the folder.
  return isSafeAccountName(name) && name.find('/') == std::string_view::npos && name != "." &&
         name != "..";
}

// The folder below the prefix, made when missing; an error when it or a folder on the way is a
// link or no folder.
std::expected<std::filesystem::path, DirectoryError> folderBelow(
    const std::filesystem::path& prefix, const std::filesystem::path& relative, mode_t mode) {
  auto folder = prefix;
  for (const auto& part : relative) {
    folder /= part;
    struct stat status {};
    // lstat does not follow links, so a link fails the folder test below even when it points to a
    // folder.
    if (::lstat(folder.c_str(), &status) != 0) {
      // Another process may make the folder between the two calls, so EEXIST is accepted and the
      // second lstat shows what is there now. The mode applies only to folders made here.
      if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST)
        return std::unexpected(
            DirectoryError{kDirectoryChangeFailed, "Cannot create " + folder.string() + "."});
      if (::lstat(folder.c_str(), &status) != 0)
        return std::unexpected(
            DirectoryError{kDirectoryChangeFailed, "Cannot see " + folder.string()});
    }
    if (!S_ISDIR(status.st_mode))
      return std::unexpected(DirectoryError{kDirectoryChangeFailed,
                                            folder.string() + " is not a folder (or is a link)."});
  }
  return folder;
}

}  // namespace

// An absolute, normalised prefix lets createUser recognise the real root by comparing with "/":
// "/srv/.." becomes "/".
AccountFileChanges::AccountFileChanges(std::filesystem::path prefix,
                                       std::chrono::milliseconds toolTimeLimit, ToolRun run)
    : prefix_(std::filesystem::absolute(prefix).lexically_normal()),
      toolTimeLimit_(toolTimeLimit),
      run_(std::move(run)) {}

// The option by which a tool is given the prefix comes from the caller: "--root" for chpasswd,
// "--prefix" for the others.
std::expected<void, DirectoryError> AccountFileChanges::runTool(const std::string& tool,
                                                                const char* prefixOption,
                                                                std::vector<std::string> arguments,
                                                                std::string standardInput) {
  return runAccountTool(run_, tool, prefix_, prefixOption, arguments, toolTimeLimit_,
                        std::move(standardInput));
}

std::expected<void, DirectoryError> AccountFileChanges::createUser(
    std::string_view name, const std::optional<std::string>& homeDirectory) {
  if (!isSafeAccountName(name)) return unsafeName();
  // -m makes the home folder; without a homeDirectory the choice of its path is left to useradd.
  std::vector<std::string> arguments{"-m"};
  // Under a prefix the machine's own log-in records are left alone.
  if (prefix_ != "/") arguments.push_back("-l");
  if (homeDirectory) arguments.insert(arguments.end(), {"-d", *homeDirectory});
  arguments.insert(arguments.end(), {"--", std::string(name)});
  return runTool(kUserAdd, "--prefix", std::move(arguments));
}

// Unlike createUser, this makes no home folder (-M), leaves the log-in records alone whatever the
// prefix (-l), and takes the user id from the caller.
std::expected<void, DirectoryError> AccountFileChanges::createSystemUser(
    std::string_view name, std::int64_t userId, std::string_view homeDirectory,
    std::string_view shell) {
  if (!isSafeAccountName(name)) return unsafeName();
  std::vector<std::string> arguments{"-M", "-l",
                                     "-d", std::string(homeDirectory),
                                     "-s", std::string(shell),
                                     "-u", std::to_string(userId),
                                     "--", std::string(name)};
  return runTool(kUserAdd, "--prefix", std::move(arguments));
}

std::expected<void, DirectoryError> AccountFileChanges::removeUser(std::string_view name) {
  if (!isSafeAccountName(name)) return unsafeName();
  // Without -r, userdel leaves the home folder in place.
  return runTool(kUserDel, "--prefix", {"--", std::string(name)});
}

// chpasswd takes "name:password" lines on its standard input, which keeps the password out of the
// argument list that other processes can see. It hashes the password by the method that
// encryptMethod returns.
std::expected<void, DirectoryError> AccountFileChanges::setPassword(std::string_view name,
                                                                    std::string_view password) {
  if (!isSafeAccountName(name)) return unsafeName();
  // A second line would set another account's password.
  if (password.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos)
    return std::unexpected(DirectoryError{kDirectoryChangeFailed,
                                          "The password holds a line break or a NUL character."});
  std::string line;
  // Room for the whole line, with its ":" and line break, keeps the appends from moving the text
  // and leaving a copy of the password in freed memory: "ada" and "pw" need 3 + 2 + 2 = 7 bytes.
  line.reserve(name.size() + password.size() + 2);
  line.append(name).append(":").append(password).append("\n");
  auto done = runTool(kPasswordTool, "--root", {"-c", encryptMethod()}, line);
  explicit_bzero(line.data(), line.size());
  return done;
}

std::size_t AccountFileChanges::maximumPasswordLength() const {
  // libcrypt's limit includes the terminating NUL. The result counts bytes, not characters.
  return CRYPT_MAX_PASSPHRASE_SIZE - 1;
}

// Unlike storedHash, this reports an unreadable file as an error, so an empty result means that
// the user has no entry.
std::expected<std::optional<std::string>, DirectoryError> AccountFileChanges::passwordHash(
    std::string_view name) {
  if (!isSafeAccountName(name)) return unsafeName();
  const auto shadow = prefix_ / "etc/shadow";
  auto text = readWholeFile(shadow, {.maxBytes = kMaximumAccountFileBytes, .followLinks = false});
  if (!text)
    return std::unexpected(
        DirectoryError{kDirectoryFileUnreadable,
                       "Cannot read " + shadow.string() + ": " + text.error().message()});
  auto hash = hashIn(*text, name);
  explicit_bzero(text->data(), text->size());
  return hash;
}

std::expected<void, DirectoryError> AccountFileChanges::setPasswordHash(std::string_view name,
                                                                        std::string_view hash) {
  if (!isSafeAccountName(name)) return unsafeName();
  // Nor can a separator or a second line then change other fields or another account.
  if (!acceptsPasswordHash(hash))
    return std::unexpected(
        DirectoryError{kDirectoryChangeFailed, "The stored password is not one the files hold."});
  std::string line;
  line.append(name).append(":").append(hash).append("\n");
  // -e tells chpasswd that the text is already a hash and is to be stored as it stands.
  auto done = runTool(kPasswordTool, "--root", {"-e"}, line);
  explicit_bzero(line.data(), line.size());
  return done;
}

// In "!!$6$ab$xyz" the locks end at position 2 and "$6$ab$xyz" is tested; "!*" leaves "*", which
// passes. An empty text is refused, since in the shadow file it stands for an account without a
// password.
bool AccountFileChanges::acceptsPasswordHash(std::string_view hash) const {
  // Locks are a run of "!" before the rest; "!" alone is the lock useradd gives a new user.
  const auto locked = hash.find_first_not_of('!');
  if (locked == std::string_view::npos) return !hash.empty();
  const auto rest = hash.substr(locked);
  return rest == "*" || isCryptHash(rest);
}

// A plain yes or no: an unknown user, an expired account, an unreadable file and a wrong password
// all give false, and the caller cannot tell them apart.
bool AccountFileChanges::checkPassword(std::string_view name, std::string_view password,
                                       bool administrator) {
  if (!isSafeAccountName(name)) return false;
  // The records come from this object's prefix, not from the process-wide service, so the account
  // and its hash are taken from the same files.
  AccountFilesDirectory directory(prefix_);
  auto node = directory.openNode(kLocalDefaultNode);
  if (!node) return false;
  auto user = findRecord(**node, kRecordTypeUsers, name);
  // Tested apart from the password, because the hash of an expired account is still in place and
  // would match.
  if (!user || !authenticationAllowed(*user)) return false;
  if (administrator) {
    auto group = findRecord(**node, kRecordTypeGroups, AdministratorsGroup::localName());
    if (!group || !isMember(*user, *group)) return false;
  }
  const auto hash = storedHash(prefix_ / "etc/shadow", name);
  return hash && hashMatches(password, *hash);
}

// Disabling sets the expiry to day 1, 2 January 1970, which authenticationAllowed finds long past;
// the password hash stays as it is. Enabling passes an empty date, which removes the expiry, even
// one that was set before the account was disabled.
std::expected<void, DirectoryError> AccountFileChanges::setDisabled(std::string_view name,
                                                                    bool disabled) {
  if (!isSafeAccountName(name)) return unsafeName();
  return runTool(kUserMod, "--prefix", {"-e", disabled ? "1" : "", "--", std::string(name)});
}

std::expected<void, DirectoryError> AccountFileChanges::setFullName(std::string_view name,
                                                                    std::string_view fullName) {
  if (!isSafeAccountName(name)) return unsafeName();
  return runTool(kUserMod, "--prefix", {"-c", std::string(fullName), "--", std::string(name)});
}

std::expected<void, DirectoryError> AccountFileChanges::setUserId(std::string_view name,
                                                                  std::int64_t userId) {
  if (!isSafeAccountName(name)) return unsafeName();
  return runTool(kUserMod, "--prefix", {"-u", std::to_string(userId), "--", std::string(name)});
}

// Reads the file as lines, lets the callback edit them and writes them all back. A missing file
// counts as empty and is created. Any other read error ends the call, since writing then would
// lose the content that could not be read.
std::expected<void, DirectoryError> AccountFileChanges::changeAccountsServiceFile(
    std::string_view name, const std::function<void(std::vector<std::string>&)>& change) {
  if (!isSafeFileName(name)) return unsafeName();
  auto folder = folderBelow(prefix_, "var/lib/AccountsService/users", 0700);
  if (!folder) return std::unexpected(folder.error());
  const auto file = *folder / std::string(name);
  std::vector<std::string> content;
  if (auto text = readWholeFile(file, {.maxBytes = kMaximumAccountFileBytes, .followLinks = false}))
    content = textLines(*text);
  else if (text.error() != std::errc::no_such_file_or_directory)
    return std::unexpected(DirectoryError{
        kDirectoryChangeFailed, "Cannot read " + file.string() + ": " + text.error().message()});
  change(content);
  std::string text;
  for (const auto& line : content) text += line + "\n";
  // The rename replaces a link placed at the name instead of writing through it.
  if (auto written = writeFileAtomically(file, text, AtomicWriteOptions::rootOwned(0600)); !written)
    return std::unexpected(
        DirectoryError{kDirectoryChangeFailed,
                       "Cannot write " + file.string() + ": " + written.error().message()});
  return {};
}

std::expected<void, DirectoryError> AccountFileChanges::setHidden(std::string_view name) {
  return changeAccountsServiceFile(name, [](std::vector<std::string>& content) {
    // Earlier settings go first, whatever their value, so that one line remains: "[User]",
    // "Icon=a", "SystemAccount=false" becomes "[User]", "SystemAccount=true", "Icon=a".
    std::erase_if(content,
                  [](const std::string& line) { return line.starts_with("SystemAccount="); });
    auto section = std::ranges::find(content, "[User]");
    if (section == content.end()) {
      content.push_back("[User]");
      // push_back may have moved the vector's storage, so the iterator is taken anew.
      section = std::prev(content.end());
    }
    // Placed right after the header, the key stays in this section even when other sections
    // follow.
    content.insert(std::next(section), "SystemAccount=true");
  });
}

std::expected<void, DirectoryError> AccountFileChanges::removePicture(std::string_view name) {
  auto changed = changeAccountsServiceFile(name, [](std::vector<std::string>& content) {
    std::erase_if(content, [](const std::string& line) { return line.starts_with("Icon="); });
  });
  // Stopping here also protects the path below: names such as ".." or ones with a "/" have been
  // refused by the call above.
  if (!changed) return changed;
  std::error_code ignored;
  // The settings no longer name the picture, so a file that is missing or cannot be deleted does
  // not fail the call.
  std::filesystem::remove(prefix_ / "var/lib/AccountsService/icons" / std::string(name), ignored);
  return {};
}

std::expected<void, DirectoryError> AccountFileChanges::createGroup(std::string_view name,
                                                                    std::int64_t groupId) {
  if (!isSafeAccountName(name)) return unsafeName();
  return runTool(kGroupAdd, "--prefix", {"-g", std::to_string(groupId), "--", std::string(name)});
}

// Both ends belong to the range: with 500 and 502 taken, a search from 500 to 510 gives 501. A
// full range gives nothing, as does a start above the end. The id is not reserved, so createGroup
// can still fail if another process takes it first.
std::expected<std::optional<std::int64_t>, DirectoryError> AccountFileChanges::lowestFreeGroupId(
    std::int64_t from, std::int64_t to) {
  const auto file = prefix_ / "etc/group";
  auto text = readWholeFile(file, {.maxBytes = kMaximumAccountFileBytes, .followLinks = false});
  if (!text)
    return std::unexpected(
        DirectoryError{kDirectoryFileUnreadable, "Cannot read " + file.string()});
  std::set<std::int64_t> taken;
  for (const auto& line : textLines(*text)) {
    // The id is the third field, 27 in "sudo:x:27:ada"; a line without a readable number there is
    // skipped.
    const auto f = colonFields(line);
    if (f.size() >= 3)
      if (const auto id = decimalNumber(f[2])) taken.insert(*id);
  }
  for (auto id = from; id <= to; ++id)
    if (!taken.contains(id)) return id;
  return std::nullopt;
}

// The first line with a listed method wins. The spelling must match, so "sha512" is passed over,
// as is "#ENCRYPT_METHOD", which reads as a different key. An unreadable file or one without a
// usable line gives YESCRYPT.
std::string AccountFileChanges::encryptMethod() const {
  static const std::set<std::string, std::less<>> known{"DES", "MD5", "SHA256", "SHA512",
                                                        "YESCRYPT"};
  auto text =
      readWholeFile(prefix_ / "etc/login.defs", {.maxBytes = 1 << 20, .followLinks = false});
  if (text) {
    for (const auto& line : textLines(*text)) {
      std::istringstream words(line);
      std::string key;
      std::string value;
      if (words >> key >> value && key == "ENCRYPT_METHOD" && known.contains(value)) return value;
    }
  }
  return "YESCRYPT";
}

}  // namespace platform
