/*
 * Moves a file or bundle by descriptors and single names instead of whole paths, so a folder
 * swapped during the work cannot redirect a step. The move opens the source's parent and the
 * target folder, checks the source's identity, then tries a plain rename. If the file has several
 * names, or the target is on another file system, it builds a copy under a temporary name, renames
 * that into place and removes the source. Ownership and mode are set last, on the item in
 * quarantine. Helpers return an error text through std::expected, and the first error ends the
 * operation.
 */
#include "extension/actions/QuarantineMove.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/io/UniqueFd.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

// O_NOFOLLOW together with O_DIRECTORY makes the open fail if the last component is a link or
// anything but a folder. Callers pass one component at a time, so this covers the whole path.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place; the type is checked
// on the descriptor afterwards.
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// Deeper bundles than this are refused rather than walked.
constexpr int kMaximumDepth = 128;

// Reads errno, so it must be called straight after the failing system call. Use refusal for checks
// that set no errno.
std::unexpected<std::string> failure(std::string what) {
  return std::unexpected(fmt::format("{}: {}", what, std::strerror(errno)));
}
std::unexpected<std::string> refusal(std::string what) { return std::unexpected(std::move(what)); }

// An inode number is unique only within its file system, so the device has to match as well.
bool sameObject(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The components of an absolute or relative path, "." and empty ones left out; ".." refused.
std::expected<std::vector<std::string>, std::string> componentsOf(const fs::path& path) {
  std::vector<std::string> names;
  // relative_path() drops the leading slash, so "/opt/./held" yields "opt" and "held".
  for (const auto& component : path.relative_path()) {
    const auto name = component.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") return refusal(fmt::format("{} climbs with \"..\"", path.string()));
    names.push_back(name);
  }
  return names;
}

// Each component opened below the one before, never following a link; with `create`, missing
// folders are made (0755).
std::expected<UniqueFd, std::string> openBelow(UniqueFd current,
                                               const std::vector<std::string>& names, bool create,
                                               const fs::path& shown) {
  for (const auto& name : names) {
    UniqueFd next(::openat(current.get(), name.c_str(), kFolderFlags));
    if (!next && errno == ENOENT && create) {
      // EEXIST is accepted because another process may have made the folder since the failed open.
      // The second open still rejects it if it is a link or not a folder.
      if (::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
        return failure(fmt::format("Cannot create {}", shown.string()));
      next.reset(::openat(current.get(), name.c_str(), kFolderFlags));
    }
    if (!next)
      return failure(fmt::format("Cannot open {} without following links", shown.string()));
    // The assignment closes the previous level, so one folder descriptor is held however long the
    // path is. With no names, the starting descriptor is returned as it came.
    current = std::move(next);
  }
  return current;
}

// Starts at "/" because a relative path would depend on the working directory. With create unset,
// a missing component is an error.
std::expected<UniqueFd, std::string> openFolder(const fs::path& folder, bool create) {
  if (!folder.is_absolute()) return refusal(fmt::format("{} is not absolute", folder.string()));
  auto names = componentsOf(folder);
  if (!names) return std::unexpected(names.error());
  UniqueFd top(::open("/", kFolderFlags));
  if (!top) return failure("Cannot open /");
  return openBelow(std::move(top), *names, create, folder);
}

// Describes a link itself and not its target, so callers can tell links from files and folders.
std::expected<struct stat, std::string> statAt(int folder, const std::string& name,
                                               const fs::path& shown) {
  struct stat status {};
  if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
    return failure(fmt::format("Cannot read {}", shown.string()));
  return status;
}

// The source object, checked to be (or to hold, for a bundle) the evaluated program.
std::expected<struct stat, std::string> checkedSource(int parent, const std::string& name,
                                                      const QuarantineMove::Source& source) {
  auto status = statAt(parent, name, source.path);
  if (!status) return status;
  if (source.program.empty()) {
    if (!S_ISREG(status->st_mode))
      return refusal(fmt::format("{} is not a regular file", source.path.string()));
    // The path may have been given to another file since the launch was evaluated; only the
    // matching device and inode may be moved.
    if (QuarantineMove::vnodeIdOf(status->st_dev, status->st_ino) != source.vnodeId)
      return refusal(fmt::format("{} is no longer the evaluated file", source.path.string()));
    return status;
  }
  if (!S_ISDIR(status->st_mode))
    return refusal(fmt::format("{} is not a folder", source.path.string()));
  auto names = componentsOf(source.program);
  if (!names) return std::unexpected(names.error());
  if (names->empty()) return refusal("The bundle's program has no name");
  // The last name is split off because openBelow opens folders only. For "Contents/MacOS/Foo" it
  // walks "Contents" and "MacOS", and "Foo" is then examined in the folder reached.
  const auto last = names->back();
  names->pop_back();
  UniqueFd bundle(::openat(parent, name.c_str(), kFolderFlags));
  if (!bundle)
    return failure(fmt::format("Cannot open {} without following links", source.path.string()));
  const auto programPath = source.path / source.program;
  auto holder = openBelow(std::move(bundle), *names, false, programPath);
  if (!holder) return std::unexpected(holder.error());
  auto program = statAt(holder->get(), last, programPath);
  if (!program) return std::unexpected(program.error());
  if (!S_ISREG(program->st_mode) ||
      QuarantineMove::vnodeIdOf(program->st_dev, program->st_ino) != source.vnodeId)
    return refusal(fmt::format("{} is no longer the evaluated program", programPath.string()));
  // For a bundle this is the status of the bundle folder, not of the program; later steps use it
  // to recognise the item being moved.
  return status;
}

std::expected<void, std::string> copyBytes(int from, int to, const fs::path& shown) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const auto got = ::read(from, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failure(fmt::format("Cannot read {}", shown.string()));
    if (got == 0) break;
    // One write may take fewer bytes than asked. If 65536 bytes were read and 40000 written, the
    // next round writes the remaining 25536 from that offset.
    for (ssize_t written = 0; written < got;) {
      const auto put = ::write(to, buffer.data() + written, static_cast<size_t>(got - written));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return failure(fmt::format("Cannot write the copy of {}", shown.string()));
      written += put;
    }
  }
  // The source is removed once the copy succeeds, so write errors that show up only on flushing
  // must be caught here.
  if (::fsync(to) != 0) return failure(fmt::format("Cannot write the copy of {}", shown.string()));
  return {};
}

// A regular file's copy, created new; set-id bits are never carried into root's copy.
std::expected<void, std::string> copyFile(int fromFolder, const std::string& fromName,
                                          const struct stat& expected, int toFolder,
                                          const std::string& toName, const fs::path& shown) {
  UniqueFd from(::openat(fromFolder, fromName.c_str(), kFileFlags));
  if (!from) return failure(fmt::format("Cannot open {}", shown.string()));
  struct stat opened {};
  // The name was examined before it was opened. Comparing the descriptor with that earlier status
  // catches a file swapped in between, before any byte is copied.
  if (::fstat(from.get(), &opened) != 0 || !sameObject(opened, expected) ||
      !S_ISREG(opened.st_mode))
    return refusal(fmt::format("{} changed while it was copied", shown.string()));
  // Only the permission bits are kept, so 04755 becomes 0755, further reduced by the process
  // umask.
  const mode_t mode = opened.st_mode & 0777;
  UniqueFd to(::openat(toFolder, toName.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!to) return failure(fmt::format("Cannot create the copy of {}", shown.string()));
  return copyBytes(from.get(), to.get(), shown);
}

std::expected<void, std::string> copyTree(int from, int to, const fs::path& shown, int depth) {
  if (depth > kMaximumDepth) return refusal(fmt::format("{} is nested too deeply", shown.string()));
  // Opening "." gives the listing its own read position, and leaves the caller's descriptor open
  // for the calls relative to it.
  UniqueFd listing(::openat(from, ".", kFolderFlags));
  DIR* directory = listing ? ::fdopendir(listing.get()) : nullptr;
  if (!directory) return failure(fmt::format("Cannot list {}", shown.string()));
  // After a successful fdopendir the stream owns the descriptor and closedir closes it, so the
  // UniqueFd must let go or it would be closed twice.
  listing.release();
  std::unique_ptr<DIR, int (*)(DIR*)> owned(directory, ::closedir);
  while (const dirent* entry = ::readdir(directory)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const auto path = shown / name;
    auto status = statAt(from, name, path);
    if (!status) return std::unexpected(status.error());
    if (S_ISDIR(status->st_mode)) {
      // The target tree is new, so a name that already exists is an error and is never merged
      // into.
      if (::mkdirat(to, name.c_str(), status->st_mode & 0777) != 0)
        return failure(fmt::format("Cannot create the copy of {}", path.string()));
      UniqueFd inner(::openat(from, name.c_str(), kFolderFlags));
      UniqueFd copy(::openat(to, name.c_str(), kFolderFlags));
      if (!inner || !copy) return failure(fmt::format("Cannot open {}", path.string()));
      if (auto copied = copyTree(inner.get(), copy.get(), path, depth + 1); !copied) return copied;
    } else if (S_ISREG(status->st_mode)) {
      if (auto copied = copyFile(from, name, *status, to, name, path); !copied) return copied;
    } else if (S_ISLNK(status->st_mode)) {
      // The extra byte shows whether the link grew after it was examined. With a size of 10 the
      // buffer holds 11: a length of 10 fits and leaves room for the terminator, while 11 may be
      // cut short and is refused.
      std::vector<char> target(static_cast<size_t>(status->st_size) + 1);
      const auto length = ::readlinkat(from, name.c_str(), target.data(), target.size());
      if (length < 0 || static_cast<size_t>(length) >= target.size())
        return failure(fmt::format("Cannot read the link {}", path.string()));
      target[static_cast<size_t>(length)] = '\0';
      if (::symlinkat(target.data(), to, name.c_str()) != 0)
        return failure(fmt::format("Cannot create the copy of {}", path.string()));
    }
    // Devices, sockets and FIFOs are not carried over.
  }
  return {};
}

std::expected<void, std::string> removeTree(int folder, const std::string& name,
                                            const fs::path& shown, int depth) {
  auto status = statAt(folder, name, shown);
  if (!status) return std::unexpected(status.error());
  if (S_ISDIR(status->st_mode)) {
    if (depth > kMaximumDepth)
      return refusal(fmt::format("{} is nested too deeply", shown.string()));
    UniqueFd inner(::openat(folder, name.c_str(), kFolderFlags));
    DIR* directory = inner ? ::fdopendir(inner.get()) : nullptr;
    if (!directory) return failure(fmt::format("Cannot list {}", shown.string()));
    // The number is kept for the calls on the children; it stays valid as long as the stream below
    // is open.
    const int innerFd = inner.release();
    std::unique_ptr<DIR, int (*)(DIR*)> owned(directory, ::closedir);
    // Names are gathered before anything is deleted, since removing entries during readdir can
    // affect what it returns.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(directory)) {
      const std::string child = entry->d_name;
      if (child != "." && child != "..") names.push_back(child);
    }
    for (const auto& child : names)
      if (auto removed = removeTree(innerFd, child, shown / child, depth + 1); !removed)
        return removed;
    // The folder must be empty by now; an entry added since the listing makes this fail.
    if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0)
      return failure(fmt::format("Cannot remove {}", shown.string()));
    return {};
  }
  // Everything that is not a folder is unlinked by name, so a link goes and its target stays.
  if (::unlinkat(folder, name.c_str(), 0) != 0)
    return failure(fmt::format("Cannot remove {}", shown.string()));
  return {};
}

// The source's name goes only while it still names the object that was copied.
std::expected<void, std::string> removeSource(int parent, const std::string& name,
                                              const struct stat& copied, const fs::path& shown) {
  auto now = statAt(parent, name, shown);
  if (!now) return std::unexpected(now.error());
  if (!sameObject(*now, copied))
    return refusal(fmt::format("{} changed while it was copied; it stays", shown.string()));
  return removeTree(parent, name, shown, 0);
}

// A copy made under a temporary name, then given its name (never replacing one).
std::expected<void, std::string> copyIntoFolder(int parent, const std::string& name,
                                                const struct stat& source, int folder,
                                                const std::string& destination,
                                                const fs::path& shown) {
  // For "1700.5-Foo" the temporary name is ".1700.5-Foo.partial". An unfinished copy therefore
  // never appears under the final name.
  const std::string partial = "." + destination + ".partial";
  std::expected<void, std::string> copied;
  if (S_ISDIR(source.st_mode)) {
    // Returns at once if the name is taken, before the cleanup below could remove a folder that
    // this call did not make.
    if (::mkdirat(folder, partial.c_str(), 0700) != 0)
      return failure(fmt::format("Cannot create the copy of {}", shown.string()));
    UniqueFd from(::openat(parent, name.c_str(), kFolderFlags));
    UniqueFd to(::openat(folder, partial.c_str(), kFolderFlags));
    struct stat opened {};
    if (!from || !to || ::fstat(from.get(), &opened) != 0 || !sameObject(opened, source))
      copied = refusal(fmt::format("{} changed while it was copied", shown.string()));
    else
      copied = copyTree(from.get(), to.get(), shown, 0);
  } else {
    copied = copyFile(parent, name, source, folder, partial, shown);
  }
  // Runs only after a complete copy. Both names are in the same folder, so the rename does not
  // cross file systems.
  if (copied &&
      ::renameat2(folder, partial.c_str(), folder, destination.c_str(), RENAME_NOREPLACE) != 0)
    copied = failure(fmt::format("Cannot name the copy of {}", shown.string()));
  // The cleanup result is dropped so that the caller gets the error that stopped the copy.
  if (!copied) (void)removeTree(folder, partial, shown, 0);
  return copied;
}

// Owner 0 and mode 0700 on the item itself, if it is still the one expected.
std::expected<void, std::string> restrictItem(int folder, const std::string& name,
                                              const struct stat* expected,
                                              const fs::path& shown) {
  auto status = statAt(folder, name, shown);
  if (!status) return std::unexpected(status.error());
  // The open flags follow the type just seen; if the item changes type or identity in between, the
  // open or the comparison below fails.
  UniqueFd item(
      ::openat(folder, name.c_str(), S_ISDIR(status->st_mode) ? kFolderFlags : kFileFlags));
  if (!item) return failure(fmt::format("Cannot open {}", shown.string()));
  struct stat opened {};
  if (::fstat(item.get(), &opened) != 0 || !sameObject(opened, *status) ||
      (expected && !sameObject(opened, *expected)))
    return refusal(fmt::format("{} changed after the move", shown.string()));
  // A group of -1 leaves the group as it is.
  if (::fchown(item.get(), 0, static_cast<gid_t>(-1)) != 0)
    return failure(fmt::format("Cannot make root the owner of {}", shown.string()));
  // The mode is set after the owner, so it ends as exactly 0700 and set-id bits are gone. Items
  // inside a bundle keep their own modes, but others can no longer pass through its top folder.
  if (::fchmod(item.get(), 0700) != 0)
    return failure(fmt::format("Cannot set the mode of {}", shown.string()));
  return {};
}

}  // namespace

// The low 32 bits of the device go above the inode: device 2 and inode 5 give 0x200000005. Launch
// records are compared with this value, so the layout must stay in step with them.
std::uint64_t QuarantineMove::vnodeIdOf(dev_t device, ino_t inode) {
  return (static_cast<std::uint64_t>(device) & 0xffffffffu) << 32 |
         static_cast<std::uint64_t>(inode);
}

std::expected<void, std::string> QuarantineMove::ensureFolder(const fs::path& folder,
                                                              bool rootOnly) {
  auto opened = openFolder(folder, true);
  if (!opened) return std::unexpected(opened.error());
  if (!rootOnly) return {};
  // Applied through the open descriptor, so it also corrects a folder that existed before with
  // another owner or wider mode.
  if (::fchown(opened->get(), 0, 0) != 0 || ::fchmod(opened->get(), 0700) != 0)
    return failure(fmt::format("Cannot make {} root's alone", folder.string()));
  return {};
}

std::expected<fs::path, std::string> QuarantineMove::move(const Source& source,
                                                          const fs::path& folder,
                                                          std::string_view name) {
  const std::string destination(name);
  // The name must be a single component, as it is used relative to the target folder; a slash or
  // ".." would lead out of it.
  if (destination.empty() || destination == "." || destination == ".." ||
      destination.find('/') != std::string::npos)
    return refusal(fmt::format("\"{}\" cannot name an item", destination));
  const auto sourceName = source.path.filename().string();
  auto parent = openFolder(source.path.parent_path(), false);
  if (!parent) return std::unexpected(parent.error());
  // Not created here, so ensureFolder has to run first.
  auto target = openFolder(folder, false);
  if (!target) return std::unexpected(target.error());
  auto status = checkedSource(parent->get(), sourceName, source);
  if (!status) return std::unexpected(status.error());

  const auto moved = folder / destination;
  // A program with other names is copied: its owner and mode must not change under them.
  const bool shared = S_ISREG(status->st_mode) && status->st_nlink > 1;
  const struct stat* expected = &*status;
  // For a file with several names the rename is skipped, and errno is then not looked at.
  // Otherwise only EXDEV, a target on another file system, leads to the copy; other errors end the
  // move with the source in place.
  if (shared || ::renameat2(parent->get(), sourceName.c_str(), target->get(), destination.c_str(),
                            RENAME_NOREPLACE) != 0) {
    if (!shared && errno != EXDEV)
      return failure(fmt::format("Cannot move {} to {}", source.path.string(), moved.string()));
    if (auto copied = copyIntoFolder(parent->get(), sourceName, *status, target->get(), destination,
                                     source.path);
        !copied)
      return std::unexpected(copied.error());
    // The copy has an inode of its own, so comparing it with the source's status would always
    // fail.
    expected = nullptr;
    // Comes after the copy has its final name, so a failed copy leaves the source untouched.
    if (auto removed = removeSource(parent->get(), sourceName, *status, source.path); !removed)
      return std::unexpected(removed.error());
  }
  if (auto restricted = restrictItem(target->get(), destination, expected, moved); !restricted)
    return std::unexpected(restricted.error());
  return moved;
}

}  // namespace qel
