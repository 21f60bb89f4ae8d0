#include "platform/authorization/linux/PlistAuthorizationDatabase.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "platform/authorization/AuthorizationStatus.h"
#include "platform/files/AtomicFile.h"
#include "platform/io/UniqueFd.h"
#include "platform/root/SystemRoot.h"

namespace platform {
namespace {

using Definitions = PlistValue::Dictionary;

constexpr std::uintmax_t kMaxDatabaseBytes = 16 << 20;

// What stands at the database's name instead of a file that can be read, for the line that
// names the fault: `error` says only that it was refused.
std::string whyUnreadable(const std::filesystem::path& file, std::error_code error) {
  struct stat info {};
  if (error == std::errc::file_too_large)
    return fmt::format("is larger than {} MiB", kMaxDatabaseBytes >> 20);
  if (::lstat(file.c_str(), &info) != 0) return "cannot be read: " + error.message();
  if (S_ISDIR(info.st_mode)) return "is a folder, not a file";
  if (S_ISLNK(info.st_mode)) return "is a link, which is not followed";
  if (!S_ISREG(info.st_mode)) return "is not a regular file";
  if (error == std::errc::permission_denied && (info.st_uid != 0 && info.st_uid != ::geteuid()))
    return fmt::format("is owned by uid {}, not root", info.st_uid);
  if (error == std::errc::permission_denied && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fmt::format("may be changed by others than its owner (mode {:04o})",
                       info.st_mode & 07777);
  return "cannot be read: " + error.message();
}

// The database as stored, or why it cannot be read: anything but a missing file or a
// dictionary whose every member is a dictionary.
std::expected<Definitions, std::string> load(const std::filesystem::path& file) {
  auto bytes = readWholeFile(
      file, {.maxBytes = kMaxDatabaseBytes, .followLinks = false, .trustedOwnerOnly = true});
  if (!bytes && bytes.error() == std::errc::no_such_file_or_directory) return Definitions{};
  if (!bytes) return std::unexpected(whyUnreadable(file, bytes.error()));
  if (bytes->empty()) return std::unexpected("is empty");
  auto parsed = parsePropertyList(*bytes);
  if (!parsed) return std::unexpected("cannot be parsed: " + parsed.error());
  const auto* rights = parsed->as<Definitions>();
  if (rights == nullptr) return std::unexpected("does not hold a dictionary of rights");
  for (const auto& [name, definition] : *rights)
    if (definition.as<Definitions>() == nullptr)
      return std::unexpected(fmt::format("holds '{}', whose definition is no dictionary", name));
  return *rights;
}

// The folder made private to its owner, and held under an exclusive lock while one change reads
// and replaces the file; closing the descriptor releases the lock.
std::optional<UniqueFd> lockFolder(const std::filesystem::path& folder) {
  std::error_code error;
  if (std::filesystem::create_directories(folder, error)) ::chmod(folder.c_str(), S_IRWXU);
  if (error) return std::nullopt;
  UniqueFd locked(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!locked || ::flock(locked.get(), LOCK_EX) != 0) return std::nullopt;
  return locked;
}

// Reads the database, lets `change` edit it (it answers a status; only Success is saved) and
// writes it back atomically.
std::int32_t change(const std::filesystem::path& file,
                    const std::function<std::int32_t(Definitions&)>& edit) {
  const auto lock = lockFolder(file.parent_path());
  if (!lock) return AuthorizationStatus::Internal;
  auto rights = load(file);
  if (!rights) return AuthorizationStatus::Internal;
  if (const auto status = edit(*rights); status != AuthorizationStatus::Success) return status;
  AtomicWriteOptions options{.mode = 0600};
  if (::geteuid() == 0) {
    options.owner = 0;
    options.group = 0;
  }
  const auto written = writeFileAtomically(
      file, serializePropertyList(PlistValue(*rights), PlistFormat::Xml), options);
  return written ? AuthorizationStatus::Success : AuthorizationStatus::Internal;
}

}  // namespace

PlistAuthorizationDatabase::PlistAuthorizationDatabase()
    : PlistAuthorizationDatabase(SystemRoot::resolve(kLogicalPath)) {}

PlistAuthorizationDatabase::PlistAuthorizationDatabase(std::filesystem::path file)
    : file_(std::move(file)) {}

std::expected<AuthorizationDatabase::Definition, std::int32_t> PlistAuthorizationDatabase::rightGet(
    const std::string& right) const {
  if (right.empty()) return std::unexpected(AuthorizationStatus::InvalidRight);
  // The file is only ever replaced by a rename, so a reader needs no lock.
  const auto rights = load(file_);
  if (!rights) return std::unexpected(AuthorizationStatus::Internal);
  const auto found = rights->find(right);
  if (found == rights->end()) return std::unexpected(AuthorizationStatus::RightNotFound);
  return *found->second.as<Definition>();
}

std::int32_t PlistAuthorizationDatabase::rightSet(const std::string& right,
                                                  const Definition& definition) {
  if (right.empty()) return AuthorizationStatus::InvalidRight;
  return change(file_, [&](Definitions& rights) {
    rights[right] = PlistValue(definition);
    return AuthorizationStatus::Success;
  });
}

std::int32_t PlistAuthorizationDatabase::rightRemove(const std::string& right) {
  if (right.empty()) return AuthorizationStatus::InvalidRight;
  return change(file_, [&](Definitions& rights) {
    return rights.erase(right) == 1 ? AuthorizationStatus::Success
                                    : AuthorizationStatus::RightNotFound;
  });
}

std::optional<std::string> PlistAuthorizationDatabase::unreadable() const {
  const auto rights = load(file_);
  if (rights) return std::nullopt;
  return fmt::format("{} {}", file_.string(), rights.error());
}

}  // namespace platform
