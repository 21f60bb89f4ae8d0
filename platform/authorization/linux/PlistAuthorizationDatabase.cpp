#include "platform/authorization/linux/PlistAuthorizationDatabase.h"

#include <fcntl.h>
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

// The database as stored, or Internal for anything but a missing file or a dictionary whose
// every member is a dictionary.
std::expected<Definitions, std::int32_t> load(const std::filesystem::path& file) {
  auto bytes = readWholeFile(
      file, {.maxBytes = kMaxDatabaseBytes, .followLinks = false, .trustedOwnerOnly = true});
  if (!bytes && bytes.error() == std::errc::no_such_file_or_directory) return Definitions{};
  if (!bytes) return std::unexpected(AuthorizationStatus::Internal);
  auto parsed = parsePropertyList(*bytes);
  if (!parsed) return std::unexpected(AuthorizationStatus::Internal);
  const auto* rights = parsed->as<Definitions>();
  if (rights == nullptr) return std::unexpected(AuthorizationStatus::Internal);
  for (const auto& [name, definition] : *rights)
    if (definition.as<Definitions>() == nullptr)
      return std::unexpected(AuthorizationStatus::Internal);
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
  if (!rights) return rights.error();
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
  if (!rights) return std::unexpected(rights.error());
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

}  // namespace platform
