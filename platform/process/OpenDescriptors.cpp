#include "platform/process/OpenDescriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>

namespace platform {
namespace {

constexpr const char* kOwnDescriptors = "/proc/self/fd";

// The entries of /proc/self/fd, but the one open to read them; nothing when they cannot be read.
std::optional<std::size_t> countedEntries() {
  DIR* folder = ::opendir(kOwnDescriptors);
  if (!folder) return std::nullopt;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(folder))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(folder);
  return count > 0 ? count - 1 : 0;
}

}  // namespace

OpenDescriptors::OpenDescriptors(std::chrono::milliseconds kept)
    : kept_(kept), folder_(::open(kOwnDescriptors, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

std::optional<std::size_t> OpenDescriptors::left() {
  rlimit limit{};
  if (!folder_ || ::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  struct stat folder {};
  if (::fstat(folder_.get(), &folder) != 0) return std::nullopt;
  // Every process has some open: a size of none is a kernel that does not tell it.
  auto open = static_cast<std::size_t>(folder.st_size);
  if (open == 0) {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (!counted_ || now - countedAt_ >= kept_) {
      const auto counted = countedEntries();
      // None left to count them with.
      if (!counted)
        return errno == EMFILE || errno == ENFILE ? std::optional<std::size_t>(0) : std::nullopt;
      counted_ = counted;
      countedAt_ = now;
    }
    open = *counted_;
  }
  const auto most = static_cast<std::size_t>(limit.rlim_cur);
  return most > open ? most - open : 0;
}

}  // namespace platform
