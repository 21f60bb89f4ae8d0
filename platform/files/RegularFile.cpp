#include "platform/files/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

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
  UniqueFd current(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::vector<std::string> components;
  for (const auto& component : relative.relative_path()) {
    if (component == "..")
      return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    if (!component.empty() && component != ".") components.push_back(component.string());
  }
  if (components.empty()) return std::unexpected(notRegularFileError());
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    UniqueFd next(::openat(current.get(), components[i].c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(notRegularFileError());
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    current = std::move(next);
  }
  UniqueFd fd(::openat(current.get(), components.back().c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return std::unexpected(notRegularFileError());
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  if (!S_ISREG(info.st_mode)) return std::unexpected(notRegularFileError());
  return fd;
}

}  // namespace platform
