#include "platform/root/SystemRoot.h"

#include <sys/auxv.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <optional>

#include "platform/root/FileSystemLayout.h"

namespace platform {
namespace {

std::optional<std::filesystem::path>& currentRoot() {
  static std::optional<std::filesystem::path> value;
  return value;
}

std::once_flag& rootOnce() {
  static std::once_flag flag;
  return flag;
}

// Whether only root can change the folder or put another in its place: it and every folder
// above it are root's, none a link, and none writable by others (but for sticky folders above
// it, such as /tmp, where nobody else may move root's entries).
bool onlyRootCanChangeFolder(const std::filesystem::path& folder) {
  std::filesystem::path walked = "/";
  const auto judged = [](const struct stat& info, bool above) {
    const bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return S_ISDIR(info.st_mode) && info.st_uid == 0 &&
           (!othersWrite || (above && (info.st_mode & S_ISVTX) != 0));
  };
  struct stat info {};
  if (::lstat(walked.c_str(), &info) != 0 || !judged(info, true)) return false;
  for (auto part = folder.begin(); part != folder.end(); ++part) {
    if (*part == "/") continue;
    walked /= *part;
    const bool last = std::next(part) == folder.end();
    if (::lstat(walked.c_str(), &info) != 0 || !judged(info, !last)) return false;
  }
  return true;
}

std::filesystem::path rootFromEnvironment() {
  const char* value = std::getenv("ZV_ROOT");
  if (value == nullptr || *value == '\0') return "/";
  auto root = std::filesystem::absolute(value).lexically_normal();
  if (!root.has_filename() && root != root.root_path()) root = root.parent_path();
  // A set-id program's user must not point it at files of the user's own: it takes only a root
  // that nobody but root can change.
  if (::getauxval(AT_SECURE) != 0 && !onlyRootCanChangeFolder(root)) {
    std::fprintf(stderr,
                 "ZV_ROOT %s is ignored: a set-id program takes only a root that only "
                 "root can change\n",
                 root.c_str());
    return "/";
  }
  return root;
}

}  // namespace

const std::filesystem::path& SystemRoot::root() {
  std::call_once(rootOnce(), [] {
    if (!currentRoot()) currentRoot() = rootFromEnvironment();
  });
  return *currentRoot();
}

std::filesystem::path SystemRoot::resolve(const std::filesystem::path& logicalPath) {
  return under(root(), logicalPath);
}

std::filesystem::path SystemRoot::under(const std::filesystem::path& rootFolder,
                                        const std::filesystem::path& logicalPath) {
  const auto onLinux = FileSystemLayout::onLinux(logicalPath);
  if (rootFolder == "/") return onLinux;
  return rootFolder / onLinux.relative_path();
}

std::filesystem::path SystemRoot::logical(const std::filesystem::path& realPath) {
  const auto& base = root();
  if (base == "/") return FileSystemLayout::logical(realPath);
  auto relative = realPath.lexically_normal().lexically_relative(base);
  if (relative.empty() || *relative.begin() == "..") return realPath;
  if (relative == ".") return "/";
  return FileSystemLayout::logical("/" / relative);
}

bool SystemRoot::isRelocated() { return root() != "/"; }

void SystemRoot::setRootForTesting(const std::filesystem::path& newRoot) {
  std::call_once(rootOnce(), [] {});
  currentRoot() = std::filesystem::absolute(newRoot).lexically_normal();
}

}  // namespace platform
