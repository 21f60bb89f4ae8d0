#include "platform/files/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/files/HeldFolder.h"

namespace platform {
namespace {

class RegularFileCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "platform.files"; }
  std::string message(int) const override { return "Not a regular file"; }
};

}  // namespace

std::error_code notRegularFileError() {
  static const RegularFileCategory category;
  return std::error_code(1, category);
}

std::expected<UniqueFd, std::error_code> openRegularFile(const std::filesystem::path& file,
                                                         const RegularFileOptions& options) {
  const int flags =
      O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (options.followLinks ? 0 : O_NOFOLLOW);
  UniqueFd fd(::open(file.c_str(), flags));
  if (!fd) {
    // A link refused by O_NOFOLLOW is as much "not a regular file" as a FIFO.
    if (errno == ELOOP && !options.followLinks) return std::unexpected(notRegularFileError());
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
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
  return held->openFile(relative.relative_path());
}

}  // namespace platform
