/*
 * Opens the folders of the event spool one level at a time, each relative to the descriptor of the
 * folder above it, and hands out descriptors, not paths. openFolder() goes from the agent
 * directory to "Transfer" and on to the requested folder; openBelow() does one such step and words
 * its errors. firstLink() only looks, and neither opens nor creates anything.
 */
#include "base/server/events/EventSpoolFolders.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace zv::EventSpoolFolders {
namespace {

std::string systemError(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Creates the folder and any missing parents with the given mode; folders already there are
// left as they are.
std::expected<void, std::string> ensureFolder(const std::filesystem::path& folder, mode_t mode) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return std::unexpected(folder.string() + " is not a folder");
  }
  // The recursion ends at a folder that exists or at a path with no parent other than itself, such
  // as "/". Parents are requested with 0755, whatever `mode` the folder itself gets.
  if (folder.has_parent_path() && folder.parent_path() != folder)
    if (auto parent = ensureFolder(folder.parent_path(), 0755); !parent) return parent;
  // EEXIST counts as success, since another process may have made the folder after the stat()
  // above.
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST)
    return std::unexpected("Could not create the folder " + folder.string() + ": " +
                           systemError(errno));
  return {};
}

// The system calls use only the last component of `path`, relative to `at`; the full path serves
// the error texts.
std::expected<platform::UniqueFd, std::string> openBelow(int at, const std::filesystem::path& path,
                                                         std::optional<mode_t> mode) {
  const auto name = path.filename();
  if (mode && ::mkdirat(at, name.c_str(), *mode) != 0 && errno != EEXIST)
    return std::unexpected("Could not create the folder " + path.string() + ": " +
                           systemError(errno));
  // An existing file or link of this name also passes the mkdirat() above as EEXIST; O_DIRECTORY
  // and O_NOFOLLOW make the open refuse both.
  platform::UniqueFd fd(
      ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) return fd;
  // Saved before fstatat() can overwrite it. The link test comes first because a link opened with
  // these flags can also report ENOTDIR.
  const int error = errno;
  struct stat info {};
  if (::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
    return std::unexpected("The spool folder " + path.string() + " is a link; it is not followed");
  if (error == ENOTDIR) return std::unexpected(path.string() + " is not a folder");
  return std::unexpected("Could not open the folder " + path.string() + ": " + systemError(error));
}

}  // namespace

std::expected<platform::UniqueFd, std::string> openFolder(
    const std::filesystem::path& agentDirectory, std::string_view name,
    std::optional<mode_t> mode) {
  if (mode)
    if (auto made = ensureFolder(agentDirectory, 0755); !made) return std::unexpected(made.error());
  const platform::UniqueFd agent(
      ::open(agentDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!agent)
    return std::unexpected("Could not open the folder " + agentDirectory.string() + ": " +
                           systemError(errno));
  const auto transferPath = agentDirectory / transfer;
  auto transferFolder =
      openBelow(agent.get(), transferPath, mode ? std::optional<mode_t>(0755) : std::nullopt);
  if (!transferFolder) return transferFolder;
  return openBelow(transferFolder->get(), transferPath / name, mode);
}

std::optional<std::filesystem::path> firstLink(const std::filesystem::path& agentDirectory) {
  const auto isLink = [](const std::filesystem::path& path) {
    struct stat info {};
    // lstat() describes the link itself, not its target; a path that cannot be examined counts as
    // no link.
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
  };
  const auto transferPath = agentDirectory / transfer;
  // "Transfer" goes first, as the lookups below it would pass through a link standing there.
  if (isLink(transferPath)) return transferPath;
  for (const auto folder : all)
    if (isLink(transferPath / folder)) return transferPath / folder;
  return std::nullopt;
}

}  // namespace zv::EventSpoolFolders
