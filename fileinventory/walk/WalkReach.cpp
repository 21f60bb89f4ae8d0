#include "fileinventory/walk/WalkReach.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io/UniqueFd.h"

namespace zv::fileinventory {
namespace {

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

// One component below an open folder, looked at without following it: a link comes back as
// the link itself. Unless `crossMount`, a mount point fails with EXDEV before anything of the
// mounted file system is asked.
std::expected<platform::UniqueFd, int> lookAt(int folder, const std::string& name,
                                              bool crossMount) {
  open_how how{};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | (crossMount ? 0 : RESOLVE_NO_XDEV);
  const long fd = ::syscall(SYS_openat2, folder, name.c_str(), &how, sizeof how);
  if (fd < 0) return std::unexpected(errno);
  return platform::UniqueFd(static_cast<int>(fd));
}

// Puts the path's components in front of those still to resolve.
void prependComponents(std::deque<std::string>& pending, std::string_view path) {
  std::vector<std::string> components;
  for (std::size_t start = 0; start < path.size();) {
    const auto end = std::min(path.find('/', start), path.size());
    if (end > start) components.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  pending.insert(pending.begin(), components.begin(), components.end());
}

std::string joined(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// Whether `path` is `folder` or lies below it.
bool isAtOrBelow(const std::string& path, const std::string& folder) {
  if (folder == "/") return true;
  return path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
}

}  // namespace

WalkReach::WalkReach(const FixedVolumes& volumes, const std::filesystem::path& root)
    : volumes_(volumes) {
  std::string text = root.string();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  root_ = text;
}

bool WalkReach::mayEnter(const std::filesystem::path& mountPoint) const {
  // The mounts the root itself lies in are the walk's own.
  return volumes_.isFixedMountPoint(mountPoint) || isAtOrBelow(root_.native(), mountPoint.native());
}

bool WalkReach::isWithinRoot(const std::filesystem::path& path) const {
  return isAtOrBelow(path.native(), root_.native());
}

std::expected<WalkReach::Target, WalkReach::Refusal> WalkReach::follow(
    const std::filesystem::path& link) const {
  struct Folder {
    platform::UniqueFd fd;
    std::string path;
  };
  // The folders from "/" down to where the resolution stands.
  std::vector<Folder> folders;
  platform::UniqueFd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top) return std::unexpected(Refusal::unresolved);
  folders.push_back({std::move(top), "/"});

  std::deque<std::string> pending;
  prependComponents(pending, link.native());
  int links = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (folders.size() > 1) folders.pop_back();
      continue;
    }
    const auto& here = folders.back();
    std::string path = joined(here.path, name);
    if (path.size() >= PATH_MAX) return std::unexpected(Refusal::unresolved);
    auto step = lookAt(here.fd.get(), name, false);
    if (!step && step.error() == EXDEV) {
      if (!mayEnter(path)) return std::unexpected(Refusal::beyondReach);
      step = lookAt(here.fd.get(), name, true);
    }
    // Without openat2 (before Linux 5.6) nothing can be resolved this way: no link is followed.
    if (!step) return std::unexpected(Refusal::unresolved);
    struct stat status {};
    if (::fstat(step->get(), &status) != 0) return std::unexpected(Refusal::unresolved);
    if (S_ISLNK(status.st_mode)) {
      if (++links > kMaxLinks) return std::unexpected(Refusal::unresolved);
      char text[PATH_MAX];
      const auto length = ::readlinkat(step->get(), "", text, sizeof text);
      if (length <= 0 || static_cast<std::size_t>(length) >= sizeof text)
        return std::unexpected(Refusal::unresolved);
      const std::string_view target(text, static_cast<std::size_t>(length));
      if (target.front() == '/') folders.erase(folders.begin() + 1, folders.end());
      prependComponents(pending, target);
      continue;
    }
    if (S_ISDIR(status.st_mode)) {
      folders.push_back({std::move(*step), std::move(path)});
      continue;
    }
    // Only a folder can stand before another component.
    if (!pending.empty()) return std::unexpected(Refusal::unresolved);
    if (!isWithinRoot(path)) return std::unexpected(Refusal::beyondReach);
    return Target{std::move(path), status};
  }
  Target folder{folders.back().path, {}};
  if (::fstat(folders.back().fd.get(), &folder.status) != 0)
    return std::unexpected(Refusal::unresolved);
  if (!isWithinRoot(folder.path)) return std::unexpected(Refusal::beyondReach);
  return folder;
}

}  // namespace zv::fileinventory
