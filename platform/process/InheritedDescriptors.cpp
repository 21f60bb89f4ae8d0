#include "platform/process/InheritedDescriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>

namespace platform {
namespace {

// The kept descriptors from 3 up, ascending, without repeats; no heap in the child.
struct Kept {
  std::array<int, 32> fds{};
  std::size_t count = 0;

  explicit Kept(std::span<const int> kept) {
    for (const int fd : kept) {
      if (fd < 3 || count == fds.size()) continue;
      std::size_t at = count;
      while (at > 0 && fds[at - 1] > fd) --at;
      if (at > 0 && fds[at - 1] == fd) continue;
      for (std::size_t i = count; i > at; --i) fds[i] = fds[i - 1];
      fds[at] = fd;
      ++count;
    }
  }
  bool holds(int fd) const {
    for (std::size_t i = 0; i < count; ++i)
      if (fds[i] == fd) return true;
    return false;
  }
};

int highestPossibleDescriptor() {
  rlimit limit{};
  return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
             ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
             : 1 << 16;
}

// The digits of a name in /proc/self/fd, or -1.
int descriptorNamed(const char* name) {
  if (*name == '\0') return -1;
  int fd = 0;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9' || fd > (1 << 24)) return -1;
    fd = fd * 10 + (*name - '0');
  }
  return fd;
}

// The layout of what getdents64 returns; glibc names no such type.
struct LinuxDirent64 {
  ino64_t inode;
  off64_t offset;
  unsigned short length;
  unsigned char type;
  char name[];
};

}  // namespace

void closeInheritedDescriptors(std::span<const int> kept) {
  const Kept sorted(kept);
  unsigned from = 3;
  for (std::size_t i = 0; i < sorted.count; ++i) {
    const auto fd = static_cast<unsigned>(sorted.fds[i]);
    if (fd > from && ::close_range(from, fd - 1, 0) != 0)
      return detail::closeInheritedDescriptorsOneByOne(kept);
    from = fd + 1;
  }
  if (::close_range(from, ~0U, 0) != 0) detail::closeInheritedDescriptorsOneByOne(kept);
}

void detail::closeInheritedDescriptorsOneByOne(std::span<const int> kept) {
  const Kept sorted(kept);
  const auto closeEachPossible = [&] {
    const int highest = highestPossibleDescriptor();
    for (int fd = 3; fd < highest; ++fd)
      if (!sorted.holds(fd)) ::close(fd);
  };
  const int listing = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return closeEachPossible();
  // The folder lists descriptors by number, so one closed behind the reading never hides one
  // that follows it.
  alignas(LinuxDirent64) char buffer[4096];
  long count = 0;
  while ((count = ::syscall(SYS_getdents64, listing, buffer, sizeof buffer)) > 0) {
    for (long at = 0; at < count;) {
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + at);
      at += entry->length;
      const int fd = descriptorNamed(entry->name);
      if (fd >= 3 && fd != listing && !sorted.holds(fd)) ::close(fd);
    }
  }
  ::close(listing);
  if (count < 0) closeEachPossible();
}

void closeInheritedDescriptorsOnExec(std::span<const int> kept) {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // Kernels before 5.11: each possible descriptor in turn, up to the process's limit.
    const int highest = highestPossibleDescriptor();
    for (int fd = 3; fd < highest; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  for (const int fd : kept) ::fcntl(fd, F_SETFD, 0);
}

}  // namespace platform
