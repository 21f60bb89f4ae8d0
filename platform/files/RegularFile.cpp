/*
 * Opens files while refusing links where asked and anything that is not a regular file.
 * openWithoutLinks lets the kernel check the whole path in one openat2 call and falls back to
 * openComponentWise. openRegularFile picks its way of opening from the options, then checks the
 * type on the open descriptor. openRegularFileBelow leaves the walk to HeldFolder, which itself
 * uses openWithoutLinks and notRegularFileError from here.
 */
#include "platform/files/RegularFile.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/files/HeldFolder.h"

namespace platform {
namespace {

class RegularFileCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "platform.files"; }
  std::string message(int) const override { return "Not a regular file"; }
};

std::error_code lastSystemError() { return {errno, std::generic_category()}; }

// The same walk one component at a time, for kernels without openat2 (before 5.6) or where a
// sandbox refuses the call.
std::expected<UniqueFd, std::error_code> openComponentWise(const std::filesystem::path& path,
                                                           int flags) {
  const auto start = path.is_absolute() ? std::filesystem::path("/") : std::filesystem::path(".");
  UniqueFd at(::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at) return std::unexpected(lastSystemError());
  std::vector<std::string> components;
  // ".." is kept and resolved by the kernel from the folder reached so far.
  for (const auto& component : path.relative_path())
    if (!component.empty() && component != ".") components.push_back(component.string());
  // A path such as "/" or "." has no component left, so the start folder is the result.
  if (components.empty()) return at;
  // Stops before the last component, which need not be a folder and takes the caller's flags
  // instead.
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    UniqueFd next(
        ::openat(at.get(), components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(lastSystemError());
    at = std::move(next);
  }
  UniqueFd fd(::openat(at.get(), components.back().c_str(), flags | O_NOFOLLOW));
  if (!fd) return std::unexpected(lastSystemError());
  return fd;
}

}  // namespace

std::expected<UniqueFd, std::error_code> openWithoutLinks(const std::filesystem::path& path,
                                                          int flags) {
  // The zeroed fields matter: openat2 refuses a nonzero mode when the flags create nothing.
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  // EPERM may come from a sandbox or from the file itself; in the second case the walk meets the
  // error again and returns it.
  if (errno == ENOSYS || errno == EPERM) return openComponentWise(path, flags);
  return std::unexpected(lastSystemError());
}

std::error_code notRegularFileError() {
  // Error categories compare by address and an error_code keeps only a pointer to its category, so
  // there must be one instance that outlives every code. The value is 1 because 0 would read as
  // success.
  static const RegularFileCategory category;
  return std::error_code(1, category);
}

std::expected<UniqueFd, std::error_code> openRegularFile(const std::filesystem::path& file,
                                                         const RegularFileOptions& options) {
  const int flags =
      O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (options.followLinks ? 0 : O_NOFOLLOW);
  auto opened =
      options.noLinkOnPath
          ? openWithoutLinks(file, flags)
          : std::expected<UniqueFd, std::error_code>(UniqueFd(::open(file.c_str(), flags)));
  // A failed plain open arrives as a success holding an empty descriptor. It is turned into an
  // error here, while errno is still that of the open.
  if (opened && !*opened) opened = std::unexpected(lastSystemError());
  if (!opened) {
    // A link refused by O_NOFOLLOW is as much "not a regular file" as a FIFO.
    if (opened.error() == std::errc::too_many_symbolic_link_levels &&
        (!options.followLinks || options.noLinkOnPath))
      return std::unexpected(notRegularFileError());
    // With links allowed, ELOOP means a real loop of links and is passed on unchanged.
    return std::unexpected(opened.error());
  }
  UniqueFd fd = std::move(*opened);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  if (!S_ISREG(info.st_mode)) return std::unexpected(notRegularFileError());
  // Reads of a regular file never block; clearing the flag keeps later reads conventional.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::expected<UniqueFd, std::error_code> openRegularFileBelow(
    const std::filesystem::path& folder, const std::filesystem::path& relative) {
  const auto held = HeldFolder::open(folder);
  if (!held) return std::unexpected(held.error());
  // relative_path drops a leading root, so "/a/b" is looked up as "a/b" below the folder; openFile
  // would refuse the absolute form.
  return held->openFile(relative.relative_path());
}

}  // namespace platform
