/*
 * Walks paths below an open folder one component at a time with openat, starting from the held
 * descriptor and not from a path name, so renaming the folder does not redirect later calls.
 * componentsOf vets each relative path first. folder then opens every component, while parentOf
 * stops before the last one and returns its folder together with the remaining name. openFile and
 * contains act on that pair, and readFile reads through the descriptor openFile has checked.
 * Failures come back as errno codes or as notRegularFileError.
 */
#include "platform/files/HeldFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files/RegularFile.h"

namespace platform {
namespace {

std::error_code errnoCode() { return {errno, std::generic_category()}; }

// O_NOFOLLOW guards only the last component of a path, which is why each openat below a held
// folder is given a single name.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The components of a path below a folder; ".." and absolute paths are refused.
std::expected<std::vector<std::string>, std::error_code> componentsOf(
    const std::filesystem::path& relative) {
  // openat ignores its folder descriptor for an absolute path, so one would escape the held
  // folder.
  if (relative.has_root_path())
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::vector<std::string> components;
  // Empty and "." components vanish: "a//b/./c/" gives a, b, c, and "." gives an empty list. Only
  // a component that is exactly ".." is refused, so a name like "..a" passes.
  for (const auto& component : relative) {
    if (component == "..")
      return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    if (!component.empty() && component != ".") components.push_back(component.string());
  }
  return components;
}

// Uses the type readdir supplied and falls back to a stat when the file system gives none. An
// entry that is gone by then counts as other.
HeldFolder::EntryKind kindOf(int folder, const dirent& entry) {
  unsigned char type = entry.d_type;
  if (type == DT_UNKNOWN) {
    struct stat info {};
    if (::fstatat(folder, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
      return HeldFolder::EntryKind::other;
    // IFTODT turns the file type bits of st_mode into the matching DT_ value, so one switch serves
    // both sources.
    type = IFTODT(info.st_mode);
  }
  switch (type) {
    case DT_DIR:
      return HeldFolder::EntryKind::folder;
    case DT_REG:
      return HeldFolder::EntryKind::file;
    case DT_LNK:
      return HeldFolder::EntryKind::link;
    default:
      return HeldFolder::EntryKind::other;
  }
}

}  // namespace

std::expected<HeldFolder, std::error_code> HeldFolder::open(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(errnoCode());
  return HeldFolder(std::move(fd), folder);
}

std::expected<HeldFolder, std::error_code> HeldFolder::openWithoutLinks(
    const std::filesystem::path& folder) {
  // The qualifier is needed: inside the class the plain name finds this member function and not
  // the free one.
  auto fd = platform::openWithoutLinks(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd) return std::unexpected(fd.error());
  return HeldFolder(std::move(*fd), folder);
}

std::expected<HeldFolder, std::error_code> HeldFolder::folder(
    const std::filesystem::path& relative) const {
  const auto components = componentsOf(relative);
  if (!components) return std::unexpected(components.error());
  // Works on a duplicate, so the result owns its descriptor even when there are no components to
  // walk, and fd_ stays with this object.
  UniqueFd current = fd_.duplicate();
  if (!current) return std::unexpected(errnoCode());
  for (const auto& component : *components) {
    // The next folder is opened through the current one before it replaces it; the old descriptor
    // has to stay open until then.
    UniqueFd next(::openat(current.get(), component.c_str(), kFolderFlags));
    if (!next) return std::unexpected(errnoCode());
    current = std::move(next);
  }
  return HeldFolder(std::move(current), path_ / relative);
}

// For "a/b/c" this opens a from fd_, then b from a, and returns b's descriptor with "c". The last
// name is not looked up, so it may be missing or of any kind; the caller decides how to treat it.
std::expected<std::pair<UniqueFd, std::string>, std::error_code> HeldFolder::parentOf(
    const std::filesystem::path& relative) const {
  auto components = componentsOf(relative);
  if (!components) return std::unexpected(components.error());
  // An empty path or "." names the held folder itself, which has no last component to return.
  if (components->empty()) return std::unexpected(notRegularFileError());
  std::string last = std::move(components->back());
  components->pop_back();
  UniqueFd current;
  // A borrowed number, not an owner: it starts at fd_ and then follows whatever current holds.
  int at = fd_.get();
  for (const auto& component : *components) {
    UniqueFd next(::openat(at, component.c_str(), kFolderFlags));
    if (!next) {
      // A link or a file where a folder should be is as much "not a regular file" as a FIFO.
      if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(notRegularFileError());
      return std::unexpected(errnoCode());
    }
    current = std::move(next);
    at = current.get();
  }
  // With a single component the loop opened nothing, so the caller gets a duplicate of the held
  // folder to own.
  if (!current) current = fd_.duplicate();
  if (!current) return std::unexpected(errnoCode());
  return std::pair{std::move(current), std::move(last)};
}

std::expected<UniqueFd, std::error_code> HeldFolder::openFile(
    const std::filesystem::path& relative) const {
  auto parent = parentOf(relative);
  if (!parent) return std::unexpected(parent.error());
  // O_NONBLOCK lets the open of a FIFO without a writer return at once; the type check below then
  // refuses it.
  UniqueFd fd(::openat(parent->first.get(), parent->second.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return std::unexpected(notRegularFileError());
    return std::unexpected(errnoCode());
  }
  // The type is checked on the open descriptor, so a later swap of the name cannot change what was
  // checked.
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(errnoCode());
  if (!S_ISREG(info.st_mode)) return std::unexpected(notRegularFileError());
  return fd;
}

std::expected<std::string, std::error_code> HeldFolder::readFile(
    const std::filesystem::path& relative, const ReadOptions& options) const {
  auto fd = openFile(relative);
  if (!fd) return std::unexpected(fd.error());
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) return std::unexpected(errnoCode());
  // Ownership comes from the same descriptor the contents are read from, before any byte is read.
  if (options.owner && info.st_uid != *options.owner)
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  const auto size = static_cast<std::uintmax_t>(info.st_size);
  if (size > options.maxBytes)
    return std::unexpected(std::make_error_code(std::errc::file_too_large));
  // One byte more than the file had, so that growth past the cap shows.
  std::string contents(static_cast<std::size_t>(size) + 1, '\0');
  std::size_t done = 0;
  while (true) {
    // Room is made before reading, since a read into zero bytes returns 0 and would look like the
    // end of the file. A full buffer larger than the cap proves the file too large. A 10-byte file
    // starts with 11 bytes: one read takes 10, the next returns 0 and ends the loop. If it grew,
    // the buffer goes to 22 bytes, or to the cap plus one if that is less.
    if (done == contents.size()) {
      if (contents.size() > options.maxBytes)
        return std::unexpected(std::make_error_code(std::errc::file_too_large));
      contents.resize(std::min<std::uintmax_t>(contents.size() * 2, options.maxBytes + 1));
    }
    const ssize_t got = ::read(fd->get(), contents.data() + done, contents.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errnoCode());
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  if (done > options.maxBytes)
    return std::unexpected(std::make_error_code(std::errc::file_too_large));
  contents.resize(done);
  return contents;
}

// Any failure on the way also gives false, as does an empty path, so false does not prove that the
// entry is missing.
bool HeldFolder::contains(const std::filesystem::path& relative) const {
  const auto parent = parentOf(relative);
  struct stat info {};
  return parent &&
         ::fstatat(parent->first.get(), parent->second.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

std::expected<HeldFolder::Listing, std::error_code> HeldFolder::list(
    const ListOptions& options) const {
  // A description of its own, so that listings never share a read position.
  UniqueFd listed(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listed) return std::unexpected(errnoCode());
  // fdopendir takes over the descriptor only when it succeeds, so it is released afterwards; on
  // failure the UniqueFd still closes it.
  DIR* directory = ::fdopendir(listed.get());
  if (directory == nullptr) return std::unexpected(errnoCode());
  listed.release();  // the listing owns it now
  Listing listing;
  int error = 0;
  while (true) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared each round because kindOf may have set it.
    errno = 0;
    const dirent* entry = ::readdir(directory);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    // "." and ".." are dropped even when hidden names are wanted, and skipped names do not count
    // in leftOut.
    if (name == "." || name == ".." || (options.skipHidden && name.starts_with('.'))) continue;
    // With a limit of 3 and 5 names that pass the filter, 3 are kept and leftOut is 2. Names
    // beyond the limit cost no stat.
    if (listing.entries.size() < options.limit)
      listing.entries.push_back({std::string(name), kindOf(::dirfd(directory), *entry)});
    else
      ++listing.leftOut;
  }
  ::closedir(directory);
  // An error midway discards the entries gathered so far, so a partial listing is never returned
  // as a whole one.
  if (error != 0) return std::unexpected(std::error_code(error, std::generic_category()));
  return listing;
}

std::expected<HeldFolder::Listing, std::error_code> HeldFolder::list() const {
  return list(ListOptions{});
}

std::expected<uid_t, std::error_code> HeldFolder::owner() const {
  struct stat info {};
  if (::fstat(fd_.get(), &info) != 0) return std::unexpected(errnoCode());
  return info.st_uid;
}

}  // namespace platform
