/*
 * Opens a keychain folder step by step from its anchor and then works on files relative to the
 * held folder, so that paths serve mainly for messages. KeychainFolder::open() is the way to get
 * an object; the other methods list, read, create and remove single files through it. System
 * errors pass through failure(), which picks the status that FolderKeychain bases its decisions
 * on.
 */
#include "platform/keychain/linux/KeychainFolder.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/files/AtomicFile.h"
#include "platform/files/RegularFile.h"

namespace platform {
namespace {

// The same mapping serves folders and files: a missing item file is NoSuchKeychain and a link met
// in its place (ELOOP) is InvalidKeychain. isNoItem() in FolderKeychain.cpp depends on this, so
// moving an error to another status changes which files a listing skips.
std::int32_t statusFor(int error) {
  switch (error) {
    case ENOENT:
      return KeychainStatus::NoSuchKeychain;
    case ELOOP:
    case ENOTDIR:
      return KeychainStatus::InvalidKeychain;
    case EACCES:
    case EPERM:
    case EROFS:
      return KeychainStatus::WritePermission;
    case EEXIST:
      return KeychainStatus::DuplicateItem;
    default:
      return KeychainStatus::IOError;
  }
}

std::unexpected<KeychainError> failure(int error, const std::filesystem::path& path) {
  return std::unexpected(
      KeychainError{statusFor(error), fmt::format("{}: {}", path.string(), std::strerror(error))});
}

// Root gives what it makes to the keychain's user; anyone else already owns what they make.
bool giveToOwner(int fd, const KeychainOwner& owner) {
  if (::geteuid() != 0) return true;
  return ::fchown(fd, owner.uid, owner.gid) == 0;
}

bool isDecimal(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// What earlier versions named their temporary files: ".tmp-" and 16 hexadecimal digits, which
// say nothing of their writer, and ".<name>.tmp-<pid>-<number>", whose pid may since have been
// given to another process. The daemon that sweeps is the folder's only writer.
bool isWriterlessTemporaryName(std::string_view name) {
  constexpr std::string_view kPrefix = ".tmp-";
  if (name.starts_with(kPrefix)) {
    const auto digits = name.substr(kPrefix.size());
    // ".tmp-0123456789abcdef" matches; 15 digits or capital letters do not.
    return digits.size() == 16 && digits.find_first_not_of("0123456789abcdef") == std::string::npos;
  }
  // The last marker counts, since the name in front may contain one itself. At least one character
  // must stand between the leading dot and the marker: ".a.tmp-12-3" has its marker at 2 and
  // passes, with "12" and "3" as the two numbers.
  const auto marker = name.rfind(kPrefix);
  if (!name.starts_with('.') || marker == std::string_view::npos || marker < 2) return false;
  const auto writer = name.substr(marker + kPrefix.size());
  const auto dash = writer.find('-');
  return dash != std::string_view::npos && isDecimal(writer.substr(0, dash)) &&
         isDecimal(writer.substr(dash + 1));
}

std::expected<int, KeychainError> openAnchor(const KeychainLocation& location, bool create) {
  // No O_NOFOLLOW here: the anchor itself may be a link, unlike the folders below it.
  const int fd = ::open(location.anchor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Only a missing anchor that may be made goes on; any other error is reported as it is.
  if (fd >= 0 || errno != ENOENT || !create || !location.createAnchor) {
    if (fd < 0) return failure(errno, location.anchor);
    return fd;
  }
  std::error_code error;
  std::filesystem::create_directories(location.anchor, error);
  if (error) return failure(error.value(), location.anchor);
  UniqueFd made(::open(location.anchor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (made.get() < 0) return failure(errno, location.anchor);
  // create_directories() applies its default mode less the umask, so mode and owner are set
  // afterwards, through the descriptor. Only the anchor gets them; parents made on the way keep
  // the defaults.
  if (::fchmod(made.get(), 0700) != 0 || !giveToOwner(made.get(), location.owner)) {
    return failure(errno, location.anchor);
  }
  // Ownership passes to the caller as a plain number; open() puts it into a UniqueFd at once.
  return made.release();
}

}  // namespace

std::filesystem::path KeychainLocation::path() const {
  std::filesystem::path full = anchor;
  // Components must be relative, because /= with an absolute path drops everything before it.
  for (const auto& component : components) full /= component;
  return full;
}

std::expected<std::optional<KeychainFolder>, KeychainError> KeychainFolder::open(
    const KeychainLocation& location, bool create) {
  auto anchor = openAnchor(location, create);
  if (!anchor) {
    // Only a missing anchor counts as "no keychain"; one that cannot be opened for another reason
    // stays an error.
    if (!create && anchor.error().status == KeychainStatus::NoSuchKeychain) return std::nullopt;
    return std::unexpected(anchor.error());
  }
  auto current = HeldFolder::adopt(UniqueFd(*anchor), location.anchor);
  for (const auto& component : location.components) {
    auto next = current.folder(component);
    if (!next && next.error() == std::errc::no_such_file_or_directory) {
      if (!create) return std::nullopt;
      // EEXIST means that someone else made the folder since the lookup; the next lookup opens it
      // like any other.
      if (::mkdirat(current.descriptor(), component.c_str(), 0700) != 0 && errno != EEXIST)
        return failure(errno, current.path() / component);
      next = current.folder(component);
      // The umask may have narrowed the mode given to mkdirat(), so it is set again. Folders found
      // by the first lookup keep their mode and owner.
      if (next && (::fchmod(next->descriptor(), 0700) != 0 ||
                   !giveToOwner(next->descriptor(), location.owner)))
        return failure(errno, next->path());
    }
    // Reports both a first lookup that failed for a reason other than absence and a failed lookup
    // after making the folder.
    if (!next) return failure(next.error().value(), current.path() / component);
    current = std::move(*next);
  }
  return KeychainFolder(std::move(current));
}

std::expected<std::vector<std::string>, KeychainError> KeychainFolder::entryNames() const {
  auto listing = folder_.list({.skipHidden = false});
  if (!listing) return failure(listing.error().value(), folder_.path());
  std::vector<std::string> names;
  for (auto& entry : listing->entries) names.push_back(std::move(entry.name));
  // Directory order is arbitrary; sorting gives the stable order that Keychain promises.
  std::ranges::sort(names);
  return names;
}

std::expected<std::string, KeychainError> KeychainFolder::readFile(const std::string& name) const {
  auto contents = folder_.readFile(name, {.maxBytes = kMaxItemBytes});
  if (contents) return std::move(*contents);
  // UnknownFormat lets a listing skip such a file, where IOError would fail it. The cap is 64 *
  // 1024 = 65536 bytes.
  if (contents.error() == notRegularFileError() || contents.error() == std::errc::file_too_large) {
    return std::unexpected(
        KeychainError{KeychainStatus::UnknownFormat,
                      fmt::format("{}: not a regular file of at most {} bytes",
                                  (folder_.path() / name).string(), kMaxItemBytes)});
  }
  return failure(contents.error().value(), folder_.path() / name);
}

std::expected<void, KeychainError> KeychainFolder::createFile(const std::string& name,
                                                              std::string_view contents,
                                                              const KeychainOwner& owner) const {
  // With replace off, a taken name is an error, which keeps the item stored first.
  AtomicWriteOptions options{.mode = 0600, .replace = false};
  // Root gives what it makes to the keychain's user; anyone else already owns what they make.
  if (::geteuid() == 0) {
    options.owner = owner.uid;
    options.group = owner.gid;
  }
  if (auto written = writeFileAtomicallyIn(folder_.descriptor(), name, contents, options); !written)
    return failure(written.error().value(), folder_.path() / name);
  return {};
}

std::expected<void, KeychainError> KeychainFolder::removeFile(const std::string& name) const {
  // With flags 0 this removes a link itself, not its target, and refuses a directory.
  if (::unlinkat(folder_.descriptor(), name.c_str(), 0) != 0)
    return failure(errno, folder_.path() / name);
  ::fsync(folder_.descriptor());
  return {};
}

std::expected<std::size_t, std::error_code> KeychainFolder::removeAbandonedTemporaryFiles(
    const std::filesystem::path& folder) {
  // The qualifier is needed: the bare name would find this one-parameter member instead of the
  // free function.
  return platform::removeAbandonedTemporaryFiles(folder, isWriterlessTemporaryName);
}

}  // namespace platform
