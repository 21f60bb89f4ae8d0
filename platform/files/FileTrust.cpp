#include "platform/files/FileTrust.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>

namespace platform {
namespace {

bool writableByOthers(const struct stat& info) { return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// A lease broken by a writer's open signals its holder (SIGIO unless told otherwise), whose
// default action ends the process. The probe's lease lives for two system calls, but a writer
// may come in between: the signal is ignored, and the writer waits only until the lease goes.
void ignoreLeaseBreaks() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGIO, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
      ::signal(SIGIO, SIG_IGN);
  });
}

}  // namespace

bool onlyRootCanChange(const std::filesystem::path& file) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (info.st_uid != 0 || writableByOthers(info)) return false;
  for (auto folder = file.parent_path();; folder = folder.parent_path()) {
    if (::stat(folder.c_str(), &info) != 0 || info.st_uid != 0) return false;
    if (writableByOthers(info) && (info.st_mode & S_ISVTX) == 0) return false;
    if (folder == folder.root_path() || folder.empty()) return true;
  }
}

std::optional<bool> hasWriters(int fd) {
  ignoreLeaseBreaks();
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return false;
  }
  if (errno == EAGAIN) return true;
  return std::nullopt;
}

}  // namespace platform
