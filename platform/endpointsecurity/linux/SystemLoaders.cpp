/*
 * Recognises program loaders by device and inode, starting from a list of names. The constructor
 * passes each name to loaderNamed, which remembers in trusted_ those that pass check. isLoader
 * searches that map by identity, then asks loaderNamed again, so an entry whose name now leads
 * elsewhere does not match. mutex_ guards the map and is released around file system calls.
 */
#include "platform/endpointsecurity/linux/SystemLoaders.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "platform/files/FileTrust.h"

namespace platform::es {
namespace {

// Known loaders kept at most: a package upgrade replaces a few files, never thousands.
constexpr std::size_t kMostKnown = 256;

// Whether only root can change the folders a name passes through (its links included).
bool foldersOnlyRootChanges(const std::filesystem::path& name) {
  // For /lib64/ld64.so.1 this looks at /lib64, then at / and stops. A relative name runs down to
  // an empty path, where lstat fails and the answer is false.
  for (auto folder = name.parent_path();; folder = folder.parent_path()) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || info.st_uid != 0) return false;
    // In a sticky folder only root or the owner of the entry or folder can rename or remove it. A
    // link's mode bits grant nothing on Linux, so only its owner counts.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) && !(info.st_mode & S_ISVTX) && !S_ISLNK(info.st_mode))
      return false;
    if (folder == folder.root_path() || folder.empty()) return true;
  }
}

}  // namespace

std::vector<std::string> SystemLoaders::distributionNames() {
  static const char* const kNames[] = {
      "/lib64/ld-linux-x86-64.so.2",
      "/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2",
      "/lib/ld-linux.so.2",
      "/lib/i386-linux-gnu/ld-linux.so.2",
      "/libx32/ld-linux-x32.so.2",
      "/lib/ld-linux-aarch64.so.1",
      "/lib/aarch64-linux-gnu/ld-linux-aarch64.so.1",
      "/lib/ld-linux-armhf.so.3",
      "/lib/ld-linux.so.3",
      "/lib64/ld64.so.1",
      "/lib64/ld64.so.2",
      "/lib/ld64.so.1",
      "/lib/ld.so.1",
      "/lib/ld-linux-riscv64-lp64d.so.1",
      "/lib/ld-musl-x86_64.so.1",
      "/lib/ld-musl-aarch64.so.1",
      "/lib/ld-musl-armhf.so.1",
      "/lib/ld-musl-i386.so.1",
  };
  std::vector<std::string> names;
  for (const std::string name : kNames) {
    names.push_back(name);
    names.push_back("/usr" + name);
  }
  return names;
}

SystemLoaders::SystemLoaders(std::vector<std::string> names) : names_(std::move(names)) {
  // Results are ignored: a name missing now is looked up afresh whenever loaderNamed is asked for
  // it.
  for (const auto& name : names_) loaderNamed(name);
}

std::optional<SystemLoaders::Identity> SystemLoaders::loaderNamed(const std::string& name) {
  if (std::find(names_.begin(), names_.end(), name) == names_.end()) return std::nullopt;
  struct stat found {};
  if (::stat(name.c_str(), &found) != 0) return std::nullopt;
  const Identity identity{static_cast<std::uint64_t>(found.st_dev),
                          static_cast<std::uint64_t>(found.st_ino)};
  // Change time in nanoseconds: 5 s and 7 ns give 5000000007. Writing or chmod moves it while the
  // inode stays, which sends the file through check again.
  const auto changed =
      static_cast<std::int64_t>(found.st_ctim.tv_sec) * 1000000000 + found.st_ctim.tv_nsec;
  {
    std::lock_guard lock(mutex_);
    const auto trusted = trusted_.find(name);
    if (trusted != trusted_.end() && trusted->second == std::pair{identity, changed})
      return identity;
  }
  const auto checked = check(name);
  // check resolves the name a second time; if it was replaced since the stat above, the identities
  // differ and nothing is remembered.
  if (!checked || !(*checked == identity)) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (trusted_.size() >= kMostKnown) trusted_.clear();
  trusted_[name] = {identity, changed};
  return identity;
}

bool SystemLoaders::isLoader(const Identity& file) {
  // Names are copied out first because loaderNamed locks mutex_ itself. Several names may share
  // one file, and one still leading to it is enough.
  std::vector<std::string> foundThere;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [name, known] : trusted_)
      if (known.first == file) foundThere.push_back(name);
  }
  return std::any_of(foundThere.begin(), foundThere.end(),
                     [&](const std::string& name) { return loaderNamed(name) == file; });
}

std::optional<SystemLoaders::Identity> SystemLoaders::check(const std::string& name) {
  std::error_code error;
  const auto file = std::filesystem::canonical(name, error);
  if (error || !foldersOnlyRootChanges(name) || !onlyRootCanChange(file)) return std::nullopt;
  struct stat found {};
  if (::stat(file.c_str(), &found) != 0) return std::nullopt;
  return Identity{static_cast<std::uint64_t>(found.st_dev),
                  static_cast<std::uint64_t>(found.st_ino)};
}

}  // namespace platform::es
